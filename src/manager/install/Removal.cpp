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

// The agent's status for a request the caller may not make.
constexpr std::int32_t kRefusedByAgent = -54;

enum class Mode {
  Ordinary,
  BackOut,  // undoing an installation that failed after the profile was stored
  // An ordinary caller's removal the library did not judge (authorization ignored): the agent
  // judges the locks, so its deletion comes before the plug-ins revert anything.
  AgentJudges,
};

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Announces a removal: the agent recomposes the managed preferences without the profile, and the
// change notification goes out.
void announceRemoval(const QBProfileManager& manager, const QBProfile& profile,
                     const QBUserRecord* user) {
  const Dictionary userInfo =
      QBProfileManager::changeNotificationUserInfo(profile, user, kQBProfileActionRemove);
  std::optional<std::string_view> shortName;
  if (user != nullptr) shortName = user->shortName();
  manager.recompositeKestrin(shortName, viewOf(profile.profileUUID()),
                             qb::platform::ProcessContext::process().caller().effectiveUid,
                             &userInfo);
  qb::manager::postInstalledProfilesDidChange(userInfo);
}

// The error of a removal the plug-ins could not carry out: it says that the profile could not be
// removed, and keeps what the plug-ins said (a service that could not be started, a refusal) as
// its underlying error.
JXError removalFailure(const std::optional<JXError>& pluginError) {
  const std::int32_t code = qb::kQBProfileManagerError_UnableToRemoveProfile;
  return JXError(std::string(qb::kProfileManagerErrorDomain), code, MakeErrDict(code),
                 pluginError ? std::make_shared<const JXError>(*pluginError) : nullptr);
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
  // The agent lets only the super-user delete the device's records. Reverting the payloads of a
  // record that then stays would leave it listed with nothing applied.
  if (qb::platform::ProcessContext::process().caller().effectiveUid != 0 &&
      *guid == kQBComputerLevel) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore only the super-user removes device profiles");
    return profileManagerError(kRefusedByAgent);
  }
  if (mode == Mode::AgentJudges) {
    if (qb::agent::StoreDone deleted = qb::agent::deleteProfiles(stored, removalPassword);
        !deleted) {
      if (!error) error = std::move(deleted).error();
      return error;
    }
  }
  // The plug-ins revert the payloads before the entry goes: a removal they could not carry out
  // leaves the profile listed, and so removable later, instead of payloads that no record stands
  // for any more.
  const std::optional<qb::plist::Array>& items = profile->configurationItems();
  std::optional<Dictionary> info;
  std::optional<JXError> removalError;
  if (!tools.callPlugInsToRemovePayloadsWithUUIDs(
          GetPayloadUUIDsForPayloads(items ? &*items : nullptr), profile, *guid, &info,
          &removalError)) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.uninstallProfileCore the plug-ins could not remove the payloads "
               "(%s); the profile stays installed",
               describeForLog(removalError).c_str());
    return removalFailure(removalError);
  }
  if (qb::agent::StoreDone deleted = mode == Mode::AgentJudges
                                         ? qb::agent::StoreDone(std::monostate{})
                                         : qb::agent::deleteProfiles(stored, removalPassword);
      !deleted) {
    logMessage(LogLevel::Failure, "QBProfileManager.uninstallProfileCore saveProfiles returned %ld",
               static_cast<long>(deleted.error().code()));
    // The profile is still in the store: that is no success, whatever validation said. The
    // store's own reason (the agent gone, a refusal) tells the caller more than a bare "not
    // removed". Its payloads are reverted; removing it again finishes the work.
    if (!error) error = std::move(deleted).error();
    return error;
  }
  const Dictionary* actions = info ? info->getDictionary(kPluginsInfoActions) : nullptr;

  // Removing changes the managed preferences of every session, whoever the profile was for.
  const std::shared_ptr<QBCompositorWatcher> watcher =
      QBCompositorWatcher::initForProfile(profile.get());
  watcher->setUIDs(QBCompositorWatcher::gatherLoggedInUserUIDs());

  announceRemoval(manager, *profile, user);
  processPluginInstallActions(actions, watcher.get(), name);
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

  const bool agentJudges = ignoringAuth && mode == Mode::Ordinary &&
                           qb::platform::ProcessContext::process().caller().effectiveUid != 0;
  const std::optional<JXError> error =
      removeCore(manager, profile, user, agentJudges ? Mode::AgentJudges : mode, sent);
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

static std::optional<JXError> backOutCore(const QBProfileManager& manager,
                                   std::shared_ptr<QBProfile> profile, const QBUserRecord* user,
                                   const qb::agent::ProfileList& previous);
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
    // The agent keeps the removal password of a stored record from callers that are not the
    // super-user and checks a guess for them.
    const bool opens = qb::agent::removalPasswordWithheld(profile)
                           ? qb::agent::checkRemovalPassword(profile, password).has_value()
                           : profile.removalPasswordMatches(password);
    if (!opens) {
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
                                           std::shared_ptr<QBProfile> profile,
                                           const QBUserRecord* user,
                                           const qb::agent::ProfileList& previous) {
  if (profile == nullptr) return profileManagerError(qb::kQBProfileManagerError_EmptyProfile);
  traceEvent(kTraceRemoveProfileStart, 0);
  const std::optional<JXError> error = backOutCore(manager, profile, user, previous);
  traceEvent(kTraceRemoveProfileEnd, error ? error->code() : 0);
  return error;
}

static std::optional<JXError> backOutCore(const QBProfileManager& manager,
                                   std::shared_ptr<QBProfile> profile, const QBUserRecord* user,
                                   const qb::agent::ProfileList& previous) {
  const std::optional<std::string> guid = manager.guidForUser(user);
  if (!guid) return profileManagerError(qb::kQBProfileManagerError_NoUserUUIDFound);
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  profile->setUserData(qb::plist::Value(1), kUserDataInstallFailed);

  // What the plug-ins may have applied goes first; the entry goes only once they have, so that an
  // installation they could not revert stays recorded as unfinished and is backed out later.
  const std::optional<qb::plist::Array>& items = profile->configurationItems();
  std::optional<JXError> removalError;
  if (!tools.callPlugInsToRemovePayloadsWithUUIDs(
          GetPayloadUUIDsForPayloads(items ? &*items : nullptr), profile, *guid, nullptr,
          &removalError)) {
    logMessage(LogLevel::Failure,
               "QBProfileManager backing out '%s': the plug-ins could not remove the payloads: %s",
               profile->profileIdentifier().value_or("(null)").c_str(),
               describeForLog(removalError).c_str());
    return removalFailure(removalError);
  }
  // This record alone: the revision it was to replace keeps its own. The request names it by its
  // keys only, however much user data the plug-ins left in the profile.
  Dictionary keys;
  if (const std::optional<std::string>& id = profile->profileIdentifier()) {
    keys.set("PayloadIdentifier", *id);
  }
  if (const std::optional<std::string>& uuid = profile->profileUUID()) {
    keys.set("PayloadUUID", *uuid);
  }
  std::shared_ptr<QBProfile> record = QBProfile::makeEmpty();
  record->setFromArchiverDictionary(&keys);
  record->setAssignedUserGUID(*guid);
  record->setInstallationDate(profile->installationDate());
  // The document's own password opens the agent's lock for a caller that is not the super-user.
  std::optional<std::string> ownPassword;
  if (const qb::plist::Value* stored = GetProfileRemovalPassword(profile.get())) {
    if (const std::string* text = stored->asString()) ownPassword = *text;
  }
  if (qb::agent::StoreDone deleted = qb::agent::deleteProfiles({record}, viewOf(ownPassword));
      !deleted) {
    logMessage(LogLevel::Failure, "QBProfileManager backing out '%s': the entry stays: %s",
               profile->profileIdentifier().value_or("(null)").c_str(),
               describeForLog(deleted.error()).c_str());
    return std::move(deleted).error();
  }

  // The revision that was installed before is applied again, as it was: the plug-ins may have
  // removed its obsolete payloads or overwritten the ones the two revisions share.
  std::optional<JXError> restoreError;
  if (!previous.empty() && previous.back() != nullptr) {
    std::shared_ptr<QBProfile> restored = previous.back();
    std::optional<JXError> installError;
    if (!tools.callPlugInsToInstallProfile(restored, *guid, nullptr, nullptr, &installError)) {
      logMessage(LogLevel::Failure,
                 "QBProfileManager backing out '%s': the previous revision could not be "
                 "applied again: %s",
                 profile->profileIdentifier().value_or("(null)").c_str(),
                 describeForLog(installError).c_str());
      restoreError = installError ? installError
                                  : profileManagerError(
                                        qb::kQBProfileManagerError_UnableToInstallProfile);
    }
  }

  announceRemoval(manager, *profile, user);
  return restoreError;
}

namespace {

bool sameDate(const std::optional<qb::plist::Date>& a, const std::optional<qb::plist::Date>& b) {
  if (!a || !b) return !a && !b;
  return a->secondsSinceReference == b->secondsSinceReference;
}

}  // namespace

bool isAbandonedInstallation(const QBProfile& profile) {
  const std::optional<qb::plist::Value> abandoned =
      profile.userDataForKey(qb::agent::store_keys::kInstallAbandoned);
  return !profile.installFinished() && abandoned.has_value() &&
         GetBoolFromNumber(&*abandoned, false);
}

bool settleAbandonedInstallation(const QBProfileManager& manager,
                                 const std::shared_ptr<QBProfile>& profile) {
  if (profile == nullptr || !isAbandonedInstallation(*profile)) return true;
  const std::string guid = profile->assignedUserGUID().value_or("");
  std::optional<QBUserRecord> owner;
  if (guid != kQBComputerLevel) owner = QBUserRecord::recordFromGUID(guid);
  if (guid.empty() || (guid != kQBComputerLevel && !owner)) return true;
  // The finished revisions of the identifier are what the installation was to replace.
  qb::agent::ProfileList previous;
  const std::optional<std::string>& identifier = profile->profileIdentifier();
  if (qb::agent::StoreResult<qb::agent::ProfileList> stored =
          qb::agent::listProfilesWithIdentifier(viewOf(identifier), guid)) {
    for (const std::shared_ptr<QBProfile>& each : *stored) {
      if (each != nullptr && each->installFinished()) previous.push_back(each);
    }
  }
  logMessage(LogLevel::Failure,
             "QBProfileManager backing out the unfinished installation of '%s' for %s: the "
             "process that installed it is gone",
             identifier.value_or("(null)").c_str(), guid.c_str());
  if (!backOutInstallation(manager, profile, owner ? &*owner : nullptr, previous)) return false;
  // A back-out that failed part way may still have taken the entry out.
  bool stillStored = true;
  if (qb::agent::StoreResult<qb::agent::ProfileList> now =
          qb::agent::listProfilesWithIdentifier(viewOf(identifier), guid)) {
    stillStored = false;
    for (const std::shared_ptr<QBProfile>& each : *now) {
      if (each != nullptr && each->profileUUID() == profile->profileUUID() &&
          sameDate(each->installationDate(), profile->installationDate())) {
        stillStored = true;
      }
    }
  }
  return stillStored;  // shown as unfinished
}

QBProfileSet settleAbandonedInstallations(const QBProfileManager& manager, QBProfileSet listed) {
  QBProfileSet kept;
  kept.reserve(listed.size());
  for (std::shared_ptr<QBProfile>& profile : listed) {
    if (settleAbandonedInstallation(manager, profile)) kept.push_back(std::move(profile));
  }
  return kept;
}

}  // namespace qb::manager

qb::Expected<QBProfileSet, JXError> QBProfileManager::installedProfiles(
    const QBUserRecord* user) const {
  const std::optional<std::string> guid = guidForUser(user);
  if (!guid) return QBProfileSet{};  // a record without a GUID owns nothing in the store
  qb::agent::StoreResult<qb::agent::ProfileList> listed =
      qb::agent::listProfilesForUser(*guid, false);
  if (!listed) return qb::Unexpected(std::move(listed).error());
  // An installation whose process is gone will never finish: whoever lists it backs it out.
  return qb::manager::settleAbandonedInstallations(*this, QBProfileSet(std::move(*listed)));
}

qb::Expected<QBProfileSet, JXError> QBProfileManager::installedProfilesWithIdentifier(
    std::string_view identifier, const QBUserRecord* user) const {
  const std::optional<std::string> guid = guidForUser(user);
  if (!guid) return QBProfileSet{};
  qb::agent::StoreResult<qb::agent::ProfileList> listed =
      qb::agent::listProfilesWithIdentifier(identifier, *guid);
  if (!listed) return qb::Unexpected(std::move(listed).error());
  return qb::manager::settleAbandonedInstallations(*this, QBProfileSet(std::move(*listed)));
}

qb::Expected<QBProfileSet, JXError> QBProfileManager::allInstalledProfiles() const {
  qb::agent::StoreResult<qb::agent::ProfileList> listed = qb::agent::listProfilesForAllUsers(true);
  if (!listed) return qb::Unexpected(std::move(listed).error());
  return qb::manager::settleAbandonedInstallations(*this, QBProfileSet(std::move(*listed)));
}

namespace {

// Each listed profile, settled as the sets above are, goes to `visit` as it is read.
qb::agent::ProfileVisitor settlingVisitor(const QBProfileManager& manager,
                                          const QBProfileVisitor& visit) {
  return [&manager, &visit](std::shared_ptr<QBProfile> profile) {
    if (qb::manager::settleAbandonedInstallation(manager, profile)) visit(profile);
  };
}

std::optional<JXError> errorOf(qb::agent::StoreDone done) {
  if (done) return std::nullopt;
  return std::move(done).error();
}

}  // namespace

std::optional<JXError> QBProfileManager::visitInstalledProfiles(
    const QBUserRecord* user, const QBProfileVisitor& visit) const {
  const std::optional<std::string> guid = guidForUser(user);
  if (!guid) return std::nullopt;  // a record without a GUID owns nothing in the store
  return errorOf(qb::agent::visitProfilesForUser(*guid, false, settlingVisitor(*this, visit)));
}

std::optional<JXError> QBProfileManager::visitAllInstalledProfiles(
    const QBProfileVisitor& visit) const {
  return errorOf(qb::agent::visitProfilesForAllUsers(true, settlingVisitor(*this, visit)));
}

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
