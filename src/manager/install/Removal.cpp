// Removing profiles: by object or by identifier, with the lock rules (removal password,
// removal-disallowed, administrator authorization overriding both); the core that takes the
// profile out of the store and has the plug-ins revert its payloads; and the wipe of the whole
// store on machines configured for internal use.
#include <quorbis/foundation/Authorization.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/manager/QBProfileManager.h>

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
#include "platform/integrity/SystemIntegrity.h"
#include "platform/trace/Trace.h"
#include "plugins/tools/ToolsInterface.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::manager::authorizationError;
using qb::manager::checkRemovalLocks;
using qb::manager::describeForLog;
using qb::manager::profileManagerError;
using qb::manager::userNameFor;
using qb::platform::traceEvent;
using qb::plist::Dictionary;

enum class Mode {
  Ordinary,
  BackOut,  // undoing an installation that failed after the profile was stored
};

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// `removalPassword` goes to the agent with the deletion: for a caller that is not the super-user
// the agent holds the profile's locks itself.
std::optional<JXError> removeCore(const QBProfileManager& manager,
                                  std::shared_ptr<QBProfile> profile, const QBUserRecord* user,
                                  Mode mode, std::optional<std::string_view> removalPassword) {
  using namespace qb::manager;
  const std::optional<std::string> guid = manager.guidForUser(user);
  if (!guid) {
    // Without a GUID the store would be asked for the records of every user with this identifier,
    // and all of them would go.
    logMessage(LogLevel::Failure, "QBProfileManager.uninstallProfileCore user %s has no GUID",
               user->shortName().c_str());
    return profileManagerError(qb::kQBProfileManagerError_NoUserUUIDFound);
  }
  const std::string name = userNameFor(user);
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();

  std::optional<JXError> error;
  std::uint32_t flags = 0;
  if (tools.callPlugInsToValidateProfile(profile, *guid, &flags, &error)) {
    if ((flags & kValidationRemovalNeedsAdmin) != 0 && !profile->installedByMDM() &&
        mode == Mode::Ordinary) {
      const std::int32_t status = DoCachedAuthorization(profile.get(), kQBAuthorizationRightAdmin);
      if (status != 0) return authorizationError(status);
    }
  } else {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore pluginController returned NO for validation "
               "but removal will continue anyway");
  }

  const std::optional<std::string>& identifier = profile->profileIdentifier();
  qb::agent::StoreResult<qb::agent::ProfileList> listed =
      qb::agent::listProfilesWithIdentifier(viewOf(identifier), *guid);
  if (!listed) {
    // Not knowing what is stored is not knowing that nothing is: nothing is touched.
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore the stored profiles cannot be listed: %s",
               describeForLog(listed.error()).c_str());
    return listed.error();
  }
  const qb::agent::ProfileList& stored = *listed;
  if (stored.empty()) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore unable to locate profile with "
               "identifier:'%s'",
               identifier.value_or("(null)").c_str());
    return profileManagerError(qb::kQBProfileManagerError_UnableToLocateProfile);
  }
  if (stored.size() >= 2) {
    logMessage(LogLevel::Debug,
               "QBProfileManager.uninstallProfileCore ...removing %d profiles(s) with "
               "profileIdentifier '%s' for user guid %s",
               static_cast<int>(stored.size()), identifier.value_or("(null)").c_str(),
               guid->c_str());
  }
  if (qb::agent::StoreDone deleted = qb::agent::deleteProfiles(stored, removalPassword);
      !deleted) {
    logMessage(LogLevel::Failure, "QBProfileManager.uninstallProfileCore saveProfiles returned %ld",
               static_cast<long>(deleted.error().code()));
    // The profile is still in the store: that is no success, whatever validation said. The
    // store's own reason (the agent gone, a refusal) tells the caller more than a bare "not
    // removed".
    if (!error) error = std::move(deleted).error();
    return error;
  }

  const std::optional<qb::plist::Array>& items = profile->configurationItems();
  std::optional<Dictionary> info;
  std::optional<JXError> removalError;
  if (!tools.callPlugInsToRemovePayloadsWithUUIDs(
          GetPayloadUUIDsForPayloads(items ? &*items : nullptr), profile, *guid, &info,
          &removalError) &&
      !error) {
    error = profileManagerError(qb::kQBProfileManagerError_UnableToRemoveProfile);
  }
  const Dictionary* actions = info ? info->getDictionary(kPluginsInfoActions) : nullptr;

  // Removing changes the managed preferences of every session, whoever the profile was for.
  const std::shared_ptr<QBCompositorWatcher> watcher =
      QBCompositorWatcher::initForProfile(profile.get());
  watcher->setUIDs(QBCompositorWatcher::gatherLoggedInUserUIDs());

  const Dictionary userInfo =
      QBProfileManager::changeNotificationUserInfo(*profile, user, kQBProfileActionRemove);
  if (removalError) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore plugin removal reported error = %d (%s).",
               static_cast<int>(removalError->code()),
               removalError->localizedDescription().c_str());
  } else {
    std::optional<std::string_view> shortName;
    if (user != nullptr) shortName = user->shortName();
    manager.recompositeKestrin(shortName, viewOf(profile->profileUUID()),
                               qb::platform::ProcessContext::process().caller().effectiveUid,
                               &userInfo);
  }
  // The profile has left the store either way, so the change is announced either way.
  postInstalledProfilesDidChange(userInfo);
  if (!removalError) processPluginInstallActions(actions, watcher.get(), name);
  return error;
}

std::optional<JXError> removeProfile(const QBProfileManager& manager,
                                     const std::shared_ptr<QBProfile>& profile,
                                     const QBUserRecord* user,
                                     std::optional<std::string_view> password, bool ignoringAuth,
                                     Mode mode) {
  using namespace qb::manager;
  traceEvent(kTraceRemoveProfileStart, 0);
  logMessage(LogLevel::Debug, "QBProfileManager.uninstallProfile ----------------------------");
  auto finish = [](std::optional<JXError> error) {
    traceEvent(kTraceRemoveProfileEnd, error ? error->code() : 0);
    return error;
  };

  if (profile == nullptr) {
    return finish(profileManagerError(qb::kQBProfileManagerError_EmptyProfile));
  }
  const std::string name = userNameFor(user);
  if (mode == Mode::BackOut || ignoringAuth) {
    if (!manager.isUserAllowed(user, *profile)) {
      logMessage(LogLevel::Failure, "QBProfileManager.uninstallProfile user is not allowed");
      return finish(profileManagerError(qb::kQBProfileManagerError_UserNotAllowed));
    }
  } else if (std::optional<JXError> refused =
                 checkRemovalLocks(manager, *profile, user, password)) {
    if (refused->domain() == qb::kProfileManagerErrorDomain &&
        refused->code() == qb::kQBProfileManagerError_UserNotAllowed) {
      return finish(std::move(refused));
    }
    traceEvent(kTraceRemoveProfileEnd, kQBCanceledStatusForCaller);
    return refused;
  }
  // A back-out removes the document the caller has just stored: its own password, if it has one,
  // opens the agent's lock.
  std::optional<std::string> ownPassword;
  if (mode == Mode::BackOut) {
    if (const qb::plist::Value* stored = GetProfileRemovalPassword(profile.get())) {
      if (const std::string* text = stored->asString()) ownPassword = *text;
    }
  }
  const std::optional<std::string_view> sent = ownPassword ? viewOf(ownPassword) : password;

  const std::shared_ptr<QBCompositorWatcher> watcher =
      QBCompositorWatcher::initForProfile(profile.get());
  if (user == nullptr) watcher->setUIDs(QBCompositorWatcher::gatherLoggedInUserUIDs());

  const std::optional<JXError> error = removeCore(manager, profile, user, mode, sent);
  if (error) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfile returning error while trying to remove the "
               "profile: %s",
               describeForLog(error).c_str());
  } else {
    RestartDockIfNeeded(watcher.get(), profile.get(), nullptr);
  }
  // Backing out a failed installation is no removal the activity notifier heard an install of.
  const std::optional<qb::plist::Value> failed = profile->userDataForKey(kUserDataInstallFailed);
  if (!GetBoolFromNumber(failed ? &*failed : nullptr, false)) {
    NotifyMarrow(kMarrowActivityRemoved, profile.get());
  }
  logMessage(error ? LogLevel::Failure : LogLevel::Debug,
             "QBProfileManager.uninstallProfile for user '%s' returning = %ld (%s)", name.c_str(),
             static_cast<long>(error ? error->code() : 0),
             error ? "REMOVAL FAILED" : "REMOVAL SUCCEEDED");
  return finish(error);
}

}  // namespace

namespace qb::manager {

std::optional<JXError> checkRemovalLocks(const QBProfileManager& manager, QBProfile& profile,
                                         const QBUserRecord* user,
                                         std::optional<std::string_view> password) {
  if (!manager.isUserAllowed(user, profile)) {
    logMessage(LogLevel::Failure, "QBProfileManager.uninstallProfile user is not allowed");
    return profileManagerError(qb::kQBProfileManagerError_UserNotAllowed);
  }
  const std::string name = userNameFor(user);
  const std::string identifier = profile.profileIdentifier().value_or("(null)");
  bool locked = false;
  if (profile.haveRemovalPassword()) {
    if (!profile.removalPasswordMatches(password)) {
      logMessage(LogLevel::Failure,
                 "Incorrect password from user '%s' to remove configuration profile id: '%s'",
                 name.c_str(), identifier.c_str());
      locked = true;
    }
  } else {
    locked = profile.removaldisallowed();
  }
  if (!locked) return std::nullopt;
  // An administrator may remove what the password or the flag locks.
  logMessage(LogLevel::Failure,
             "QBProfileManager.uninstallProfile Configuration profile '%s' is locked and "
             "requires authentication to remove",
             identifier.c_str());
  const std::int32_t status = DoCachedAuthorization(&profile, kQBAuthorizationRightAdmin);
  if (status == 0) return std::nullopt;
  logMessage(LogLevel::Failure, "User '%s' not allowed to remove configuration profile id: '%s'",
             name.c_str(), identifier.c_str());
  if (status == kQBCanceledStatusForCaller) return authorizationError(status);
  return profileManagerError(qb::kQBProfileManagerError_UnableToRemoveProfile);
}

std::optional<JXError> backOutInstallation(const QBProfileManager& manager,
                                           const std::shared_ptr<QBProfile>& profile,
                                           const QBUserRecord* user) {
  return removeProfile(manager, profile, user, std::nullopt, true, Mode::BackOut);
}

}  // namespace qb::manager

std::optional<JXError> QBProfileManager::uninstallProfile(
    const std::shared_ptr<QBProfile>& profile, const QBUserRecord* user,
    std::optional<std::string_view> removalPassword, bool ignoringAuth) const {
  return removeProfile(*this, profile, user, removalPassword, ignoringAuth, Mode::Ordinary);
}

std::optional<JXError> QBProfileManager::uninstallProfileByIdentifier(
    std::string_view identifier, const QBUserRecord* user,
    std::optional<std::string_view> removalPassword, bool ignoringAuth,
    const qb::plist::Data* authData) const {
  using namespace qb::manager;
  traceEvent(kTraceRemoveProfileStart, 0);
  const std::string text(identifier);
  logMessage(LogLevel::Debug, "QBProfileManager.uninstallProfileByIdentifier ---- identifier = %s",
             text.c_str());
  auto finish = [](std::optional<JXError> error) {
    traceEvent(kTraceRemoveProfileEnd, error ? error->code() : 0);
    return error;
  };

  const std::optional<std::string> guid = guidForUser(user);
  if (!guid) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileByIdentifier user %s has no GUID",
               user->shortName().c_str());
    return finish(profileManagerError(qb::kQBProfileManagerError_NoUserUUIDFound));
  }
  qb::agent::StoreResult<qb::agent::ProfileList> listed =
      qb::agent::listProfilesWithIdentifier(identifier, *guid);
  if (!listed) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileByIdentifier the stored profiles cannot be "
               "listed: %s",
               describeForLog(listed.error()).c_str());
    return finish(listed.error());
  }
  const qb::agent::ProfileList& stored = *listed;
  if (stored.empty()) {
    return finish(profileManagerError(qb::kQBProfileManagerError_UnableToLocateProfile));
  }
  if (stored.size() > 1) {
    logMessage(LogLevel::Debug, "QBProfileManager.uninstallProfileByIdentifier found %ld profiles",
               static_cast<long>(stored.size()));
  }
  const std::shared_ptr<QBProfile>& first = stored.front();
  if (!isUserAllowed(user, *first)) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileByIdentifier user is not allowed");
    return finish(profileManagerError(qb::kQBProfileManagerError_UserNotAllowed));
  }
  // A right the caller already holds travels in its external form and is reused, not asked for
  // again.
  if (authData != nullptr) first->setAuthorizationFromData(authData);
  return finish(uninstallProfile(first, user, removalPassword, ignoringAuth));
}

std::optional<JXError> QBProfileManager::uninstallProfileCore(
    const std::shared_ptr<QBProfile>& profile, const QBUserRecord* user) const {
  if (profile == nullptr) {
    return qb::manager::profileManagerError(qb::kQBProfileManagerError_EmptyProfile);
  }
  return removeCore(*this, profile, user, Mode::Ordinary, std::nullopt);
}

std::optional<JXError> QBProfileManager::removeAllProfiles() const {
  using qb::platform::integrity::kAllowanceInternalUse;
  if (!qb::platform::integrity::systemIntegrityAllows(kAllowanceInternalUse)) {
    return JXError(std::string(qb::kProfileManagerErrorDomain),
                   qb::kQBProfileManagerError_UnableToRemoveProfile);
  }
  logMessage(LogLevel::Failure,
             "QBProfileManager.removeAllProfiles WARNING - this call is only supported on "
             "internal builds.");
  if (!qb::platform::ProcessContext::process().caller().isSuperUser()) {
    logMessage(LogLevel::Failure, "QBProfileManager.removeAllProfiles user not allowed");
    return profileManagerError(qb::kQBProfileManagerError_UserNotAllowed);
  }
  const std::int32_t status = MIG_RemovePersistentStoreFile();
  if (status == 0) return std::nullopt;
  return JXError(std::string(qb::kProfileManagerErrorDomain), status);
}
