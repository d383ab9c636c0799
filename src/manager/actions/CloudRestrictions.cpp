/*
 * Decides whether cloud restrictions apply to the process's effective user. Preference
 * dictionaries are gathered in order of precedence, and a key takes its value from the first one
 * that contains it. The sources are gathered again on each public query, so no result is cached
 * between calls.
 */
#include "manager/actions/CloudRestrictions.h"

#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/foundation/ValueTruth.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"

namespace {

namespace plist = qb::plist;

// The dictionaries a value of the domain may come from, the one that wins first.
std::vector<plist::Dictionary> cloudRestrictionSources() {
  std::vector<plist::Dictionary> sources;
  // Absent dictionaries are skipped, leaving from zero to four sources still in order of
  // precedence.
  auto add = [&sources](std::optional<plist::Dictionary> dictionary) {
    if (dictionary) sources.push_back(std::move(*dictionary));
  };
  auto user = qb::platform::userDirectory().userWithUID(
      qb::platform::ProcessContext::process().caller().effectiveUid,
      qb::platform::DirectoryScope::Search);
  // A failed lookup and an unknown user both leave this null; the sources that need no user are
  // still consulted. It points into the lookup result above, which must outlive it.
  const qb::platform::UserRecord* record = user && *user ? &**user : nullptr;
  if (record != nullptr) {
    add(ZEVExtensions::dictionaryWithManagedPrefsFromDomain(kCloudRestrictionsDomain,
                                                            record->shortName));
  }
  add(ZEVExtensions::dictionaryWithManagedPrefsFromDomain(kCloudRestrictionsDomain));
  if (record != nullptr && !record->homeDirectory.empty()) {
    add(ZEVExtensions::dictionaryWithPrefsFromDomain(kCloudRestrictionsDomain,
                                                     record->homeDirectory));
  }
  add(ZEVExtensions::dictionaryWithPrefsFromDomain(kCloudRestrictionsDomain));
  return sources;
}

bool settingIsTrue(const std::vector<plist::Dictionary>& sources, std::string_view key) {
  for (const plist::Dictionary& source : sources) {
    // The first source holding the key decides, even with a false value: a managed false hides a
    // true in the user's own preferences.
    if (const plist::Value* value = source.find(key)) return BoolObjIsTrue(value);
  }
  return false;
}

}  // namespace

bool BoolObjIsTrue(const plist::Value* value) { return plist::isTrueOrWholeNonZero(value); }

bool CloudSettingIsTrue(std::string_view key) {
  return settingIsTrue(cloudRestrictionSources(), key);
}

bool HasCloudRestrictionSettings() {
  const auto sources = cloudRestrictionSources();
  bool any = false;
  // The lookup stands left of the "or", so every key is read even after one is found true.
  for (std::string_view key : kCloudRestrictionKeys) any = settingIsTrue(sources, key) || any;
  return any;
}
