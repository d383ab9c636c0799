/*
 * Answers questions about the installed profiles and carries out a few upkeep tasks by combining
 * agent calls, the profile manager and the user directory. The yes-or-no questions share one
 * pattern: fetch the device's profiles, then test their payload items by type. Removal decides on
 * its full list of matches before it touches the store. No state is held between calls, so each
 * answer reflects what the agent returns at that moment.
 */
#include "host/ManagementOperations.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/plugins/ManagementStatus.h>
#include <quorbis/plugins/QBZEVTools.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>

#include "agent/SecureSettingsCommands.h"
#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"

namespace qb::tools {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

constexpr std::int32_t kBadArgument = -50;

agent::ProfileList deviceProfiles() {
  return MIG_ProfilesForUserAsQBProfile(kQBComputerLevel, false);
}

// Compares the type exactly, case included. Items that are not dictionaries, or whose
// "PayloadType" is missing or not a string, are passed over, and a profile without items carries
// nothing.
bool carriesType(const QBProfile& profile, std::string_view type) {
  const std::optional<Array>& items = profile.configurationItems();
  if (!items) return false;
  return std::any_of(items->begin(), items->end(), [&](const Value& item) {
    const Dictionary* payload = item.asDictionary();
    const std::string* found = payload != nullptr ? payload->getString("PayloadType") : nullptr;
    return found != nullptr && *found == type;
  });
}

// Filters out null entries before calling `matches`, so the predicates can take a reference
// without checking it. An empty list gives false.
bool anyDeviceProfile(const agent::ProfileList& profiles, auto&& matches) {
  return std::any_of(profiles.begin(), profiles.end(),
                     [&](const auto& profile) { return profile != nullptr && matches(*profile); });
}

JXError badMatch(const std::string& why) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, kBadArgument,
                                    "removeSystemProfiles: " + why, std::nullopt);
}

// The accounts a profile's account records name by text; empty when they name none that way.
std::vector<std::string> namedAccounts(const QBProfile& profile) {
  std::vector<std::string> names;
  // The records are a dictionary whose values are arrays of entries. Anything of another shape is
  // skipped at its own level, so one malformed entry does not hide the names in the others.
  const auto records = profile.userDataForKey("ProfileAccounts");
  const Dictionary* byType = records ? records->asDictionary() : nullptr;
  if (byType == nullptr) return names;
  for (const auto& type : *byType) {
    const Array* entries = type.value.asArray();
    if (entries == nullptr) continue;
    for (const Value& entry : *entries) {
      const Dictionary* d = entry.asDictionary();
      const Value* info = d != nullptr ? d->find("AccountInfo") : nullptr;
      if (info == nullptr) continue;
      if (const std::string* text = info->asString()) {
        names.push_back(*text);
      } else if (const Dictionary* fields = info->asDictionary()) {
        if (const std::string* id = fields->getString("AccountIdentifier")) names.push_back(*id);
      }
    }
  }
  return names;
}

}  // namespace

bool migrateSecureSettingsForUser(std::uint32_t uid, std::optional<JXError>* error) {
  const std::int32_t status = MIG_MigrateSecureSettings(uid);
  if (status == 0) return true;
  setError(error, JXError(std::string(kProfileManagerErrorDomain), status, MakeErrDict(status)));
  return false;
}

Dictionary managementStatus(const Dictionary* request) {
  // One list serves both flags below, so they describe the same set of profiles even if the store
  // changes meanwhile.
  const agent::ProfileList profiles = deviceProfiles();
  Dictionary status;
  status.set(std::string(kQBStatusEnrolledInWYN),
             anyDeviceProfile(profiles, [](const QBProfile& p) { return p.installedFromWYN(); }));
  status.set(std::string(kQBStatusMajorOSUpdatesManaged),
             anyDeviceProfile(profiles, [](const QBProfile& p) {
               return carriesType(p, kSoftwareUpdatePayloadType);
             }));
  Array approved;
  // Settings that cannot be read, or that hold no such array, leave `approved` empty; the key is
  // still set afterwards, so callers can rely on finding it.
  if (auto settings = QB_ReadSecureSettingsForDevice(kManagementApprovalDomain)) {
    if (const Array* listed = settings->getArray(kQBStatusUserApprovedMDMs)) {
      for (const Value& each : *listed) {
        if (each.asString() != nullptr) approved.push_back(each);
      }
    }
  }
  status.set(std::string(kQBStatusUserApprovedMDMs), std::move(approved));
  const std::string* asked = request != nullptr ? request->getString("Request") : nullptr;
  // Asking for the identity adds a log line only; the dictionary returned is the same as for any
  // other request.
  if (asked != nullptr && *asked == kQBStatusMDMIdentityPersistRef) {
    logMessage(LogLevel::Debug,
               "ZEVToolsInterface getManagementStatus: no device-management identity is kept");
  }
  return status;
}

bool systemPolicyRulePayloadsAreInstalled() {
  return anyDeviceProfile(deviceProfiles(), [](const QBProfile& p) {
    return std::any_of(kSystemPolicyRulePayloadTypes.begin(), kSystemPolicyRulePayloadTypes.end(),
                       [&](std::string_view type) { return carriesType(p, type); });
  });
}

// The return value means something only when `*valid` is true. False with `*valid` false is a
// refusal and must not be read as "does not match".
bool profileMatches(const QBProfile& profile, const Dictionary& conditions, bool* valid,
                    std::string* why) {
  *valid = false;
  if (conditions.empty()) {
    *why = "the match names no condition";
    return false;
  }
  // A failed condition does not end the loop, so the conditions after it are still checked for
  // form. With a "ProfileIdentifier" that differs and an unknown key beside it, the result is a
  // refusal in whichever order the two come.
  bool matches = true;
  for (const auto& condition : conditions) {
    if (condition.key == "ContainsPayloadType") {
      std::vector<std::string> types;
      if (const std::string* one = condition.value.asString()) {
        types.push_back(*one);
      } else if (const Array* many = condition.value.asArray()) {
        for (const Value& each : *many) {
          if (const std::string* text = each.asString()) types.push_back(*text);
        }
      }
      // Array entries that are not strings were dropped above, so an array of numbers only ends
      // here just as an empty one does.
      if (types.empty()) {
        *why = "ContainsPayloadType names no payload type";
        return false;
      }
      matches = matches && std::any_of(types.begin(), types.end(), [&](const std::string& type) {
                  return carriesType(profile, type);
                });
    } else if (condition.key == "ProfileIdentifier") {
      const std::string* identifier = condition.value.asString();
      if (identifier == nullptr || identifier->empty()) {
        *why = "ProfileIdentifier is not a string";
        return false;
      }
      // A profile without an identifier compares unequal to every string, so it can't satisfy this
      // condition.
      matches = matches && profile.profileIdentifier() == *identifier;
    } else {
      *why = "unknown condition '" + condition.key.substr(0, 128) + "'";
      return false;
    }
  }
  *valid = true;
  return matches;
}

// Works in two passes: the first judges the listed profiles and collects the matches, the second
// uninstalls them. Because a refusal returns from the first pass, it can't leave the removal half
// done.
bool removeSystemProfiles(const Dictionary& request, std::optional<JXError>* error) {
  const Dictionary* conditions = request.getDictionary("MatchSpec");
  if (conditions == nullptr) {
    setError(error, badMatch("the request has no MatchSpec dictionary"));
    return false;
  }
  // This listing reports its own failure, which keeps "the store could not be read" apart from
  // "nothing matched"; the latter is success.
  auto listed = agent::listProfilesForUser(kQBComputerLevel, false);
  if (!listed) {
    setError(error, listed.error());
    return false;
  }
  std::vector<std::shared_ptr<QBProfile>> matching;
  for (const auto& profile : *listed) {
    if (profile == nullptr) continue;
    bool valid = false;
    std::string why;
    const bool matches = profileMatches(*profile, *conditions, &valid, &why);
    if (!valid) {
      logMessage(LogLevel::Failure, "ZEVToolsInterface removeSystemProfiles refused: %s",
                 why.c_str());
      setError(error, badMatch(why));
      return false;
    }
    if (matches) matching.push_back(profile);
  }
  // Holds the earliest failure while the loop goes on. If three profiles match and the second and
  // third fail, the first is gone, both failures are logged and the caller gets the second's
  // error.
  std::optional<JXError> first;
  for (const auto& profile : matching) {
    const std::string identifier = profile->profileIdentifier().value_or("");
    auto failed =
        QBProfileManager::sharedProfileManager()->uninstallProfile(profile, nullptr, std::nullopt);
    if (failed) {
      logMessage(LogLevel::Failure, "ZEVToolsInterface removeSystemProfiles: %s not removed: %s",
                 identifier.c_str(), failed->localizedDescription().c_str());
      if (!first) first = std::move(failed);
      continue;
    }
    logMessage(LogLevel::Debug, "ZEVToolsInterface removeSystemProfiles removed %s",
               identifier.c_str());
  }
  if (first) {
    setError(error, std::move(*first));
    return false;
  }
  return true;
}

bool isAccountManagedByLink(std::string_view account, std::string_view link) {
  // An empty link is turned away before the comparison below, where a profile with an empty
  // identifier would otherwise equal it.
  if (link.empty()) return false;
  // The user is the one the request came from, by effective user ID. When the directory has no
  // record for that ID, the device level is asked instead.
  const uid_t uid = platform::ProcessContext::process().caller().effectiveUid;
  auto user = platform::userDirectory().userWithUID(uid, platform::DirectoryScope::Search);
  const std::string guid = user && *user ? (*user)->generatedUID : std::string(kQBComputerLevel);
  for (const auto& profile : MIG_ProfilesForUserAsQBProfile(guid, true)) {
    if (profile == nullptr) continue;
    // Either name is enough: a profile is passed over only when both its identifier and its UUID
    // differ from the link.
    if (profile->profileIdentifier() != link && profile->profileUUID() != link) continue;
    const std::vector<std::string> named = namedAccounts(*profile);
    // A profile that names no accounts covers every account. One that names only others does not
    // settle the question, since a later profile with the same link may still name this account.
    if (named.empty() || std::find(named.begin(), named.end(), account) != named.end()) {
      return true;
    }
  }
  return false;
}

// The flag is refreshed first; the count is for the log alone and influences nothing.
void preLoginCheckIn() {
  UpdateProfilesFlagFile();
  logMessage(LogLevel::Debug, "ZEVToolsInterface preLoginCheckIn: %zu device profiles installed",
             deviceProfiles().size());
}

void setPrimaryAccountGUID(std::string_view guid) {
  Dictionary settings;
  // With an empty GUID the dictionary stays empty and is still written below, which is how the
  // record gets cleared. An unknown GUID returns before the write, so the earlier record stays.
  if (!guid.empty()) {
    auto user =
        platform::userDirectory().userWithGeneratedUID(guid, platform::DirectoryScope::Search);
    if (!user || !*user) {
      logMessage(LogLevel::Failure,
                 "ZEVToolsInterface setPrimaryAccountGUID: no user has the GUID %.*s",
                 static_cast<int>(std::min<std::size_t>(guid.size(), 64)), guid.data());
      return;
    }
    settings.set("PrimaryAccountGUID", std::string(guid));
  }
  const std::int32_t status =
      MIG_WriteSecureSettings(kPrimaryAccountDomain, std::nullopt, settings);
  // A string_view need not end in a null character, so the length is passed along with the
  // pointer; it is capped at 64 to keep a long argument from filling the log.
  logMessage(status == 0 ? LogLevel::Debug : LogLevel::Failure,
             "ZEVToolsInterface setPrimaryAccountGUID %.*s recorded: %d",
             static_cast<int>(std::min<std::size_t>(guid.size(), 64)), guid.data(), status);
}

bool migrateBrindoPayloads(std::optional<JXError>*) {
  logMessage(LogLevel::Debug, "ZEVToolsInterface migrateBrindoPayloads: nothing to migrate");
  return true;
}

}  // namespace qb::tools
