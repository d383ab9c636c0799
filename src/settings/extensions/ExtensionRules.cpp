/*
 * Turns managed rule dictionaries into sets and answers whether an extension is denied, by which
 * rule and how. An ExtensionPointIndex is built from the installed extensions first; the
 * CompiledRules constructor then uses it, with the public points, to expand the lists of each rule
 * once. After that, deny works from the sets alone, so a change to the rules or to the installed
 * extensions only shows in a newly built CompiledRules.
 */
#include "settings/extensions/ExtensionRules.h"

namespace qb::settings {

using plist::Array;
using plist::Dictionary;
using plist::Value;

ExtensionPointIndex::ExtensionPointIndex(
    const std::vector<platform::InstalledExtension>& extensions) {
  points_.reserve(extensions.size());
  for (const platform::InstalledExtension& extension : extensions) {
    if (extension.identifier.empty() || points_.contains(extension.identifier)) continue;
    const std::string* point = extension.attributes.getString(platform::kExtensionPointAttribute);
    // The first record decides, even when it names no point.
    points_.emplace(extension.identifier, point ? *point : std::string());
  }
}

std::optional<std::string> ExtensionPointIndex::pointOf(std::string_view identifier) const {
  if (identifier.empty()) return std::nullopt;
  auto it = points_.find(std::string(identifier));
  // An empty stored point means the first record named none, so the caller gets no point rather
  // than an empty one.
  if (it == points_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::vector<std::string> stringsOf(const Dictionary& rule, std::string_view key) {
  std::vector<std::string> strings;
  if (const Array* values = rule.getArray(key)) {
    for (const Value& value : *values) {
      if (const std::string* text = value.asString()) strings.push_back(*text);
    }
  }
  return strings;
}

Array explicitDeniedExtensionPoints(const Dictionary& rule,
                                    const std::vector<std::string>& publicPoints) {
  const Array* points = rule.getArray("DeniedExtensionPoints");
  if (points == nullptr) return {};
  Array result;
  bool allPublic = false;
  for (const Value& point : *points) {
    const std::string* text = point.asString();
    if (text != nullptr && *text == kAllPublicExtensionPoints) {
      allPublic = true;
    } else {
      // Non-string entries stay in this result; the CompiledRules constructor leaves them out of
      // its sets.
      result.push_back(point);
    }
  }
  // Appended once, however often the marker occurs: "a", marker, "b", marker gives "a", "b" and
  // then the public points.
  if (allPublic) {
    for (const std::string& point : publicPoints) result.emplace_back(point);
  }
  return result;
}

std::optional<std::unordered_set<std::string>> implicitDeniedExtensionPoints(
    const Dictionary& rule, const ExtensionPointIndex& index) {
  const std::vector<std::string> allowed = stringsOf(rule, "AllowedExtensions");
  if (allowed.empty()) return std::nullopt;
  std::unordered_set<std::string> points;
  for (const std::string& identifier : allowed) {
    if (std::optional<std::string> point = index.pointOf(identifier)) points.insert(*point);
  }
  // The set is empty when none of the allowed extensions is installed with a point; such a rule
  // implies no denial.
  return points;
}

CompiledRules::CompiledRules(const Array& rules, const ExtensionPointIndex& index,
                             const std::vector<std::string>& publicPoints) {
  rules_.reserve(rules.size());
  for (const Value& value : rules) {
    const Dictionary* source = value.asDictionary();
    // Skipped entries take no index, so Denial::rule counts dictionaries only: in a list of a
    // string and a dictionary, the dictionary is rule 0.
    if (source == nullptr) continue;
    Rule rule;
    rule.source = *source;
    for (std::string& id : stringsOf(*source, "DeniedExtensions")) rule.denied.insert(std::move(id));
    for (std::string& id : stringsOf(*source, "AllowedExtensions")) {
      rule.allowed.insert(std::move(id));
    }
    for (const Value& point : explicitDeniedExtensionPoints(*source, publicPoints)) {
      if (const std::string* text = point.asString()) rule.explicitPoints.insert(*text);
    }
    if (auto implicit = implicitDeniedExtensionPoints(*source, index)) {
      rule.implicitPoints = std::move(*implicit);
    }
    rules_.push_back(std::move(rule));
  }
}

std::optional<Denial> CompiledRules::deny(std::string_view identifier,
                                          std::string_view point) const {
  const std::string id(identifier);
  const std::string pointText(point);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const Rule& rule = rules_[i];
    if (rule.denied.contains(id)) return Denial{i, DenialKind::DeniedList};
    // Being allowed lifts only the point checks of this rule; a later rule can still deny. If a
    // rule allows just A, installed on point P, then B on P is denied as ImplicitPoint, while A
    // moves on to the next rule.
    if (point.empty() || rule.allowed.contains(id)) continue;
    if (rule.explicitPoints.contains(pointText)) return Denial{i, DenialKind::ExplicitPoint};
    if (rule.implicitPoints.contains(pointText)) return Denial{i, DenialKind::ImplicitPoint};
  }
  return std::nullopt;
}

}  // namespace qb::settings
