// The system-description file read for the legacy log's header line. A value read from it never
// spans lines, and any value written back in the file's quoted form reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/log/LogHost.h"

namespace {

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"BUILD_ID", "VERSION_ID", "PRETTY_NAME"}) {
    const auto value = qb::platform::osReleaseValue(contents, key);
    if (!value) continue;
    QB_FUZZ_CHECK(value->find('\n') == std::string::npos);
    const std::string rewritten = "NAME=x\n" + std::string(key) + "=" + quoted(*value) + "\n";
    QB_FUZZ_CHECK(qb::platform::osReleaseValue(rewritten, key) == value);
  }
  return 0;
}
