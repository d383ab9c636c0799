// The system-integrity setting's contents. Whatever is accepted is one number, which reads back
// the same in decimal and in hexadecimal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/integrity/SystemIntegrity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  const auto value = qb::platform::integrity::parseAllowances(contents);
  if (!value) return 0;
  QB_FUZZ_CHECK(qb::platform::integrity::parseAllowances(std::to_string(*value)) == value);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x\n", static_cast<unsigned>(*value));
  QB_FUZZ_CHECK(qb::platform::integrity::parseAllowances(hex) == value);
  for (char c : contents) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                         (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' || c == ' ' || c == '\t' ||
                         c == '\n' || c == '\r';
    QB_FUZZ_CHECK(allowed);
  }
  return 0;
}
