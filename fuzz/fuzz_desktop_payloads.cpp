// dconf and browser-policy payloads come from profile documents and end up as keyfiles that dconf
// compiles and JSON that browsers read as the super-user's policy. Property: a payload the checks
// accept composes to keyfiles whose every line is a group header, a blank line or one
// "name=value" of a valid key, and to policy files that have a JSON form; anything else is refused
// with a reason.
#include <quorbis/foundation/PlistCodec.h>

#include <span>

#include "BrowserPolicies.h"
#include "DconfSettings.h"
#include "FuzzCheck.h"
#include "plutil/JsonWriter.h"

namespace {

void checkKeyfile(const std::string& text) {
  std::size_t start = 0;
  std::string group;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    QB_FUZZ_CHECK(end != std::string::npos);  // every line ends
    const std::string line = text.substr(start, end - start);
    for (const char c : line) QB_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    if (line.empty()) {
    } else if (line.front() == '[') {
      QB_FUZZ_CHECK(line.back() == ']');
      group = line.substr(1, line.size() - 2);
    } else {
      const std::size_t equals = line.find('=');
      QB_FUZZ_CHECK(equals != std::string::npos && !group.empty());
      QB_FUZZ_CHECK(qb::desktop::isDconfKeyPath("/" + group + "/" + line.substr(0, equals)));
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qb::plist::read(std::span<const std::uint8_t>(data, size));
  if (!parsed || parsed->asDictionary() == nullptr) return 0;
  const qb::plist::Dictionary& payload = *parsed->asDictionary();

  const qb::desktop::DconfCheck check = qb::desktop::checkDconfPayload(payload);
  if (check.error.empty()) {
    for (const auto& file : qb::desktop::composeDconfKeyfiles({{"fuzz", {payload}}})) {
      checkKeyfile(file.keyfile);
      for (const char c : file.locks)
        QB_FUZZ_CHECK(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
    }
  }

  const std::string refusal = qb::desktop::checkBrowserPayload(payload);
  if (refusal.empty()) {
    const auto files = qb::desktop::composeBrowserPolicies({{"fuzz", {payload}}});
    QB_FUZZ_CHECK(qb::plutil::writeJson(qb::plist::Value(files.firefox)).has_value());
    for (const auto& share : files.chromium) {
      QB_FUZZ_CHECK(qb::plutil::writeJson(qb::plist::Value(share.policies)).has_value());
    }
  }
  return 0;
}
