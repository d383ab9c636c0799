// The machine's account files. Every entry read from them writes back as a line that reads back
// as the same entry, and holds no separator the line form could not carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "platform/directory/AccountFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : qb::platform::parsePasswdFile(text)) {
    QB_FUZZ_CHECK(!entry.name.empty());
    QB_FUZZ_CHECK(entry.uid != 0xffffffffu && entry.gid != 0xffffffffu);
    QB_FUZZ_CHECK(qb::platform::parsePasswdLine(qb::platform::formatPasswdLine(entry)) == entry);
  }
  for (const auto& entry : qb::platform::parseGroupFile(text)) {
    for (const auto& member : entry.members) {
      QB_FUZZ_CHECK(!member.empty() && member.find(',') == std::string::npos);
    }
    QB_FUZZ_CHECK(qb::platform::parseGroupLine(qb::platform::formatGroupLine(entry)) == entry);
  }
  return 0;
}
