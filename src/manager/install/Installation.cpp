// Installing one profile for a user or the device.
//
// The profile enters the store before the plug-ins apply it, marked pending, so that a crash in
// between leaves a record that says so. Anything that fails after the insertion backs the
// installation out through a forced removal: an installation that reports success has its profile
// in the store, and one that reports failure does not.
#include <quorbis/foundation/Authorization.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBProfileManager.h>

#include <chrono>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "manager/ChangeAnnouncement.h"
#include "manager/TraceCodes.h"
#include "manager/actions/CompositorWatcher.h"
#include "manager/actions/DockRestart.h"
#include "manager/actions/PostInstallActions.h"
#include "manager/install/Installation.h"
#include "manager/install/Removal.h"
#include "platform/base/ProcessContext.h"
#include "platform/trace/Trace.h"
#include "plugins/tools/ToolsInterface.h"

namespace qb::manager {

JXError profileManagerError(std::int32_t code) {
  return JXError(std::string(kProfileManagerErrorDomain), code, MakeErrDict(code));
}

JXError authorizationError(std::int32_t status) {
  if (status == kQBCanceledStatusForCaller) {
    return JXError(std::string(kHXOSStatusErrorDomain), kQBCanceledStatusForCaller);
  }
  return profileManagerError(status);
}

std::string describeForLog(const std::optional<JXError>& error) {
  if (!error) return "0 (no error)";
  return std::to_string(error->code()) + " (" + error->localizedDescription() + ")";
}

std::string userNameFor(const QBUserRecord* user) {
  return user != nullptr ? user->shortName() : std::string(kQBComputerLevel);
}

}  // namespace qb::manager

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::manager::describeForLog;
using qb::manager::profileManagerError;
using qb::platform::traceEvent;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

constexpr std::string_view kMDMPayloadType = "com.zorvane.mdm";

qb::plist::Date now() {
  const std::chrono::duration<double> sinceEpoch =
      std::chrono::system_clock::now().time_since_epoch();
  return qb::plist::Date::fromUnix(sinceEpoch.count());
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> payloadStrings(const Array* payloads, std::string_view key) {
  std::vector<std::string> out;
  if (payloads == nullptr) return out;
  for (const Value& item : *payloads) {
    const Dictionary* payload = item.asDictionary();
    if (payload == nullptr) continue;
    if (const std::string* text = payload->getString(key)) out.push_back(*text);
  }
  return out;
}

const Array* payloadsOf(const QBProfile& profile) {
  const std::optional<Array>& items = profile.configurationItems();
  return items ? &*items : nullptr;
}

std::size_t payloadCount(const QBProfile& profile) {
  const Array* payloads = payloadsOf(profile);
  return payloads != nullptr ? payloads->size() : 0;
}

bool hasPayloadOfType(const QBProfile& profile, std::string_view type) {
  for (const std::string& each : payloadStrings(payloadsOf(profile), "PayloadType")) {
    if (each == type) return true;
  }
  return false;
}

// Whether some payload of `profile` has this UUID, ignoring case.
bool hasPayloadUUID(const QBProfile& profile, std::string_view uuid) {
  for (const std::string& each : payloadStrings(payloadsOf(profile), "PayloadUUID")) {
    if (equalsIgnoringCase(each, uuid)) return true;
  }
  return false;
}

// How many payloads the plug-ins report as handled: one entry each, in a list or a dictionary.
std::size_t handledCount(const std::optional<Dictionary>& info) {
  if (!info) return 0;
  const Value* handled = info->find(qb::manager::kPluginsInfoDomainsHandled);
  if (handled == nullptr) return 0;
  if (const Array* list = handled->asArray()) return list->size();
  if (const Dictionary* map = handled->asDictionary()) return map->size();
  return 0;
}

void mergeActions(Dictionary& actions, const std::optional<Dictionary>& info) {
  if (!info) return;
  const Dictionary* returned = info->getDictionary(qb::manager::kPluginsInfoActions);
  if (returned == nullptr) return;
  for (const auto& entry : *returned) actions.set(entry.key, entry.value);
}

bool isCarriedOver(std::string_view key) {
  for (std::string_view excluded : qb::manager::kUserDataNotCarriedOver) {
    if (key == excluded) return false;
  }
  return true;
}

// What the user and the plug-ins kept about the profile being replaced (accounts created from
// it, keychain references...) stays with the new revision; what describes the document comes
// from the new one alone.
void carryOverUserData(const QBProfile& replaced, QBProfile& profile) {
  const Dictionary* old = replaced.internalData();
  if (old == nullptr) return;
  for (const auto& entry : *old) {
    if (!isCarriedOver(entry.key)) continue;
    const Dictionary* current = profile.internalData();
    if (current != nullptr && current->contains(entry.key)) continue;
    profile.setUserData(entry.value, entry.key);
  }
}

}  // namespace

std::vector<std::string> GetPayloadUUIDsForPayloads(const Array* payloads) {
  return payloadStrings(payloads, "PayloadUUID");
}

std::vector<std::string> GetPayloadTypesForPayloads(const Array* payloads) {
  return payloadStrings(payloads, "PayloadType");
}

std::shared_ptr<QBProfile> CallPluginsToUninstallObsoletePayloads(
    std::shared_ptr<QBProfile> replaced, const QBProfile* newProfile, std::string_view userGUID,
    std::optional<Dictionary>* outActions) {
  if (replaced == nullptr || newProfile == nullptr) return replaced;

  const bool newHasMDM = hasPayloadOfType(*newProfile, kMDMPayloadType);
  Array obsolete;
  if (const Array* payloads = payloadsOf(*replaced)) {
    for (const Value& item : *payloads) {
      const Dictionary* payload = item.asDictionary();
      if (payload == nullptr) continue;
      // The MDM payload is the device's enrollment: a new revision that carries one takes it over
      // whatever its UUID, and removing the old one would unenroll the device.
      const std::string* type = payload->getString("PayloadType");
      if (type != nullptr && *type == kMDMPayloadType && newHasMDM) continue;
      const std::string* uuid = payload->getString("PayloadUUID");
      if (uuid != nullptr && !uuid->empty() && hasPayloadUUID(*newProfile, *uuid)) continue;

      auto text = [payload](std::string_view key) {
        const std::string* value = payload->getString(key);
        return value != nullptr ? value->c_str() : "(null)";
      };
      const std::string described = std::string("Name: ") + text("PayloadDisplayName") +
                                    "  Identifier: " + text("PayloadIdentifier") +
                                    "  UUID: " + text("PayloadUUID");
      logMessage(LogLevel::Debug, "Obsolete payload: %s", described.c_str());
      obsolete.push_back(item);
    }
  }
  if (obsolete.empty()) {
    logMessage(LogLevel::Debug, "CallPluginsToUninstallObsoletePayloads no obsolete payloads");
    return replaced;
  }

  logMessage(LogLevel::Debug, "Calling plugins to remove %ld obsolete payloads",
             static_cast<long>(obsolete.size()));
  std::optional<Dictionary> info;
  // Payloads of the old revision that stay behind are not worth failing the new one for.
  (void)qb::tools::LoadZEVToolsInterface().callPlugInsToRemovePayloadsWithUUIDs(
      GetPayloadUUIDsForPayloads(&obsolete), replaced, userGUID, &info, nullptr);
  if (outActions != nullptr) {
    const Dictionary* actions =
        info ? info->getDictionary(qb::manager::kPluginsInfoActions) : nullptr;
    *outActions = actions != nullptr ? std::optional<Dictionary>(*actions) : std::nullopt;
  }
  return replaced;
}

std::optional<JXError> QBProfileManager::installProfile(const std::shared_ptr<QBProfile>& given,
                                                        const QBUserRecord* user) const {
  return installProfile(given, user, std::nullopt);
}

std::optional<JXError> QBProfileManager::installProfile(
    const std::shared_ptr<QBProfile>& given, const QBUserRecord* user,
    std::optional<std::string_view> removalPassword) const {
  using namespace qb::manager;
  traceEvent(kTraceInstallProfileStart, 0);
  logMessage(LogLevel::Debug, "QBProfileManager.installProfile ----------------------------");
  auto finish = [](std::optional<JXError> error) {
    traceEvent(kTraceInstallProfileEnd, error ? error->code() : 0);
    return error;
  };

  if (given == nullptr) {
    logMessage(LogLevel::Failure, "QBProfileManager.installProfile profile is nil");
    return finish(profileManagerError(qb::kQBProfileManagerError_EmptyProfile));
  }
  // The plug-ins may hand back another object for the profile; from then on that one is
  // installed.
  std::shared_ptr<QBProfile> profile = given;
  if (!isUserAllowed(user, *profile)) {
    logMessage(LogLevel::Failure, "QBProfileManager.installProfile user is not allowed");
    return finish(profileManagerError(qb::kQBProfileManagerError_UserNotAllowed));
  }
  if (const std::optional<qb::plist::Date> removal = profile->effectiveRemovalDate();
      removal && removal->secondsSinceReference <= now().secondsSinceReference) {
    logMessage(LogLevel::Failure, "QBProfileManager.installProfile removal date has passed");
    return finish(profileManagerError(qb::kQBProfileManagerError_ProfileRemovalDateHasPassed));
  }
  const std::string name = userNameFor(user);

  // A device installation changes every session, so the wait covers every logged-in user.
  const std::shared_ptr<QBCompositorWatcher> watcher =
      QBCompositorWatcher::initForProfile(profile.get());
  if (user == nullptr) watcher->setUIDs(QBCompositorWatcher::gatherLoggedInUserUIDs());

  // A listing that failed is no empty store: taking it for one would install a replacement as a
  // fresh profile, leaving the old revision's payloads applied and its user data behind.
  // The revision this one replaces is among the user's installed profiles with its identifier:
  // the store finds those by identifier, whatever else is installed.
  const std::optional<std::string>& wanted = profile->profileIdentifier();
  qb::Expected<QBProfileSet, JXError> installed =
      wanted ? installedProfilesWithIdentifier(*wanted, user) : installedProfiles(user);
  if (!installed) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.installProfile the installed profiles cannot be listed: %s",
               describeForLog(installed.error()).c_str());
    return finish(installed.error());
  }

  // An unfinished installation applied nothing that counts: it is no revision to replace.
  std::shared_ptr<QBProfile> replaced;
  for (const auto& candidate : *installed) {
    if (candidate != nullptr && candidate->installFinished() &&
        candidate->profileIdentifier() == profile->profileIdentifier()) {
      replaced = candidate;
      break;
    }
  }

  if (!profile->validateKeys()) {
    return finish(profileManagerError(qb::kQBProfileManagerError_ProfileNotValidated));
  }
  const std::optional<std::string> guid = guidForUser(user);
  if (!guid) {
    return finish(profileManagerError(qb::kQBProfileManagerError_NoUserUUIDFound));
  }
  profile->setAssignedUserName(name);
  profile->setAssignedUserGUID(*guid);

  const std::optional<std::string>& identifier = profile->profileIdentifier();
  qb::agent::StoreResult<qb::agent::ProfileList> stale = qb::agent::listProfilesWithIdentifier(
      identifier ? std::optional<std::string_view>(*identifier) : std::nullopt, *guid);
  if (!stale) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.installProfile earlier entries cannot be listed: %s",
               describeForLog(stale.error()).c_str());
    return finish(stale.error());
  }
  // Replacing a revision is removing it: its locks hold as they would for a removal, before any
  // plug-in sees the new one or the store changes.
  for (const std::shared_ptr<QBProfile>& entry : *stale) {
    if (entry == nullptr) continue;
    if (std::optional<JXError> refused = checkRemovalLocks(*this, *entry, user, removalPassword)) {
      logMessage(LogLevel::Failure,
                 "QBProfileManager.installProfile the installed revision may not be replaced: %s",
                 describeForLog(refused).c_str());
      return finish(std::move(refused));
    }
  }

  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  std::uint32_t flags = 0;
  std::optional<JXError> validationError;
  if (!tools.callPlugInsToValidateProfile(profile, *guid, &flags, &validationError)) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.installProfile pluginController returned NO for validation");
    // A refusal is a failure even when the plug-ins gave no reason: reporting success would
    // leave the caller believing in a profile that was never stored.
    return finish(validationError
                      ? validationError
                      : profileManagerError(qb::kQBProfileManagerError_ProfileNotValidated));
  }
  if ((flags & kValidationInstallNeedsAdmin) != 0 && !profile->installedByMDM()) {
    const std::int32_t status = DoCachedAuthorization(profile.get(), kQBAuthorizationRightAdmin);
    if (status != 0) {
      logMessage(LogLevel::Failure,
                 "QBProfileManager.installProfile administrator authorization failed: %d",
                 static_cast<int>(status));
      return finish(authorizationError(status));
    }
  }

  // The revisions already stored stay until this one has been installed: a failure from here on
  // falls back on them. Unfinished installations of the identifier are replaced with them.
  qb::agent::ProfileList previous;
  for (const std::shared_ptr<QBProfile>& each : *stale) {
    if (each != nullptr && each->installFinished()) previous.push_back(each);
  }

  if (replaced != nullptr) carryOverUserData(*replaced, *profile);

  profile->setInstallationDate(now());
  profile->setUserData(Value(1), kUserDataInstallPending);
  profile->setUserData(Value(Array{}), kUserDataInstalledPayloadUUIDs);

  std::optional<JXError> error;
  if (qb::agent::StoreDone stored =
          qb::agent::insertProfile(profile.get(), name, *guid, removalPassword);
      !stored) {
    error = std::move(stored).error();
  }
  const bool inserted = !error.has_value();

  Dictionary actions;
  bool handledAll = false;
  if (inserted) {
    if (replaced != nullptr) {
      std::optional<Dictionary> obsoleteActions;
      replaced =
          CallPluginsToUninstallObsoletePayloads(replaced, profile.get(), *guid, &obsoleteActions);
      if (obsoleteActions) {
        for (const auto& entry : *obsoleteActions) actions.set(entry.key, entry.value);
      }
    }

    std::optional<Dictionary> info;
    std::optional<JXError> installError;
    if (!tools.callPlugInsToInstallProfile(profile, *guid, replaced, &info, &installError)) {
      error = installError ? installError
                           : profileManagerError(qb::kQBProfileManagerError_UnableToInstallProfile);
    }
    mergeActions(actions, info);

    if (!error) {
      profile->removeUserData(nullptr, kUserDataInstallPending);
      profile->removeUserData(nullptr, kUserDataPendingUserGUID);
      profile->removeUserData(nullptr, kUserDataInstalledPayloadUUIDs);
      error = flushProfileUserData(*profile, user);
      const std::size_t handled = handledCount(info);
      logMessage(LogLevel::Debug, "QBProfileManager.installProfile payloads = %lu; handled = %lu",
                 static_cast<unsigned long>(payloadCount(*profile)),
                 static_cast<unsigned long>(handled));
      handledAll = handled > 0 && handled == payloadCount(*profile);
    }

    if (!error && !stale->empty()) {
      // Only now do the entries this revision replaces go. Should the agent not take them, the
      // new revision is installed all the same; the leftovers are superseded, and the next
      // installation or removal of the identifier takes them away.
      if (qb::agent::StoreDone deleted = qb::agent::deleteProfiles(*stale, removalPassword);
          !deleted) {
        logMessage(LogLevel::Failure,
                   "QBProfileManager.installProfile could not delete %lu earlier entries: %s",
                   static_cast<unsigned long>(stale->size()),
                   describeForLog(deleted.error()).c_str());
      }
    }

    if (error) {
      profile->setUserData(Value(1), kUserDataInstallFailed);
      // The caller holds the object it passed in, whatever the plug-ins handed back.
      if (profile != given) given->setUserData(Value(1), kUserDataInstallFailed);
      logMessage(LogLevel::Failure,
                 "--------------------QBProfileManager.installProfile backing out installation "
                 "of profile in store");
      // The caller learns what went wrong with the installation, not with its back-out.
      (void)backOutInstallation(*this, profile, user, previous);
    }
  }

  if (inserted && !error) {
    const Dictionary info = changeNotificationUserInfo(*profile, user, kQBProfileActionInstall);
    if (!handledAll) {
      // Some payload was left to the agent: it recomposes the managed preferences from the store.
      const std::optional<std::string>& uuid = profile->profileUUID();
      recompositeKestrin(name, uuid ? std::optional<std::string_view>(*uuid) : std::nullopt,
                         qb::platform::ProcessContext::process().caller().effectiveUid, &info);
    } else {
      // No recomposition follows, so there is nothing to wait for.
      watcher->setUIDs(std::nullopt);
      UpdateProfilesFlagFile();
      postDistributedNotification(QBProfilePreferencesChangedNotification, info);
    }
    postInstalledProfilesDidChange(info);
    processPluginInstallActions(&actions, watcher.get(), name);
    RestartDockIfNeeded(watcher.get(), profile.get(), replaced.get());
    if (user == nullptr) HandleCloudRestrictions(watcher.get(), profile.get());
    NotifyMarrow(replaced != nullptr ? kMarrowActivityReplaced : kMarrowActivityInstalled,
                 profile.get());
  }

  if (error) {
    logMessage(LogLevel::Failure, "QBProfileManager.installProfile returning error %s",
               describeForLog(error).c_str());
  }
  logMessage(error ? LogLevel::Failure : LogLevel::Debug,
             "QBProfileManager.installProfile for user '%s' returning = %ld (%s)", name.c_str(),
             static_cast<long>(error ? error->code() : 0),
             error ? "INSTALL FAILED" : "INSTALL SUCCEEDED");
  return finish(error);
}
