// The managed extension rules in a form that answers quickly: each rule's lists as sets, with the
// extension points its allowed extensions imply, so a decision costs a few lookups per rule
// however long the lists and however many extensions are installed.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/extensions/ExtensionRegistry.h"

namespace qb::settings {

inline constexpr std::string_view kAllPublicExtensionPoints = "AllPublicExtensionPoints";

/// Installed extensions by identifier: the extension point of the first record of each.
class ExtensionPointIndex {
 public:
  explicit ExtensionPointIndex(const std::vector<platform::InstalledExtension>& extensions);
  /// None for an empty identifier, one not installed, or one without a point.
  std::optional<std::string> pointOf(std::string_view identifier) const;

 private:
  std::unordered_map<std::string, std::string> points_;
};

enum class DenialKind { DeniedList, ExplicitPoint, ImplicitPoint };

struct Denial {
  std::size_t rule;  ///< index into the rules
  DenialKind kind;
};

/// The strings of `key` in `rule` (non-strings ignored).
std::vector<std::string> stringsOf(const plist::Dictionary& rule, std::string_view key);
/// "DeniedExtensionPoints", with "AllPublicExtensionPoints" replaced by the public list at the end.
plist::Array explicitDeniedExtensionPoints(const plist::Dictionary& rule,
                                           const std::vector<std::string>& publicPoints);
/// The non-empty extension points of the rule's allowed extensions; none without any.
std::optional<std::unordered_set<std::string>> implicitDeniedExtensionPoints(
    const plist::Dictionary& rule, const ExtensionPointIndex& index);

class CompiledRules {
 public:
  CompiledRules() = default;
  CompiledRules(const plist::Array& rules, const ExtensionPointIndex& index,
                const std::vector<std::string>& publicPoints);

  /// The first rule that denies `identifier` on `point`, and how.
  std::optional<Denial> deny(std::string_view identifier, std::string_view point) const;
  /// The rule as it was given.
  const plist::Dictionary& rule(std::size_t index) const { return rules_[index].source; }

 private:
  struct Rule {
    plist::Dictionary source;
    std::unordered_set<std::string> denied, allowed, explicitPoints, implicitPoints;
  };
  std::vector<Rule> rules_;
};

}  // namespace qb::settings
