// The machine's password-policy files and the policy values the agent writes into them. Whatever
// a file holds, setting one option and putting back what it held gives the file back as it was,
// and a shadow line that parses writes back unchanged. A value the agent accepts is digits (and
// one comma at most): nothing that could end a line or start another option.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "agentd/PasscodePolicyRoutine.h"
#include "platform/passwordpolicy/PasswordPolicyFiles.h"

namespace pp = qb::platform::passwordpolicy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pp::OptionStyle style =
      (data[0] & 1) != 0 ? pp::OptionStyle::Blank : pp::OptionStyle::Equals;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  for (std::string_view name : {"deny", "PASS_MAX_DAYS"}) {
    const std::optional<std::string> before = pp::optionLine(text, name, style);
    const std::string line = pp::formatOption(name, "5", style);
    const std::string set = pp::withOptionLine(text, name, line, style);
    QB_FUZZ_CHECK(pp::optionLine(set, name, style) == line);
    const std::string restored = pp::withOptionLine(set, name, before, style);
    if (before) {
      QB_FUZZ_CHECK(restored == text);
    } else {
      QB_FUZZ_CHECK(restored == text || restored == std::string(text) + "\n");
    }
  }

  std::string_view lines = text;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    if (auto fields = pp::shadowFields(line)) QB_FUZZ_CHECK(pp::joinShadowFields(*fields) == line);
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }

  for (std::string_view key : {"minLength", "minutesUntilFailedLoginReset", "allowSimple"}) {
    if (qb::agentd::checkPasscodePolicyValue(key, text) == 0) {
      QB_FUZZ_CHECK(!text.empty() &&
                    text.find_first_not_of("0123456789,") == std::string_view::npos);
      QB_FUZZ_CHECK(text.find(',') == text.rfind(','));
    }
  }
  return 0;
}
