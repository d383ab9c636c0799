#include "RemovalLocks.h"

#include <quorbis/foundation/Authorization.h>
#include <quorbis/profile/QBProfile.h>

#include "foundation/log/Log.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "PendingInstall.h"
#include "ServerIdentity.h"
#include "profile/inspect/Inspection.h"

namespace qb::agentd {

DocumentLock lockOf(const plist::Dictionary& stored) {
  std::optional<JXError> error;
  const std::shared_ptr<QBProfile> profile =
      QBProfile::initWithConfigurationProfileDictionary(&stored, &error);
  DocumentLock lock;
  if (profile == nullptr) return lock;  // no document the library could have locked
  if (profile->haveRemovalPassword()) {
    lock.locked = true;
    if (const plist::Value* password = GetProfileRemovalPassword(profile.get())) {
      if (const std::string* text = password->asString()) lock.password = *text;
    }
    return lock;
  }
  lock.locked = profile->removaldisallowed();
  return lock;
}

RemovalLocks::RemovalLocks(const Caller& caller, std::optional<std::string> password)
    : caller_(caller), password_(std::move(password)) {}

RecordGuard RemovalLocks::guard() {
  return [this](const StoredRecord& stored) {
    // An installation that never finished has locked nothing yet: its own installer backs it out
    // when it fails, and anyone may once nobody will finish it.
    if (isPendingInstallOf(stored, caller_) || isAbandoned(stored)) return true;
    const DocumentLock lock = lockOf(stored.profile);
    if (!lock.locked) return true;
    if (lock.password && password_ &&
        qb::inspect::constantTimeEquals(*lock.password, *password_)) {
      return true;
    }
    if (lock.password && password_) wrongPassword_ = true;
    if (administrator_) return *administrator_;
    needsAdministrator_ = true;
    return false;
  };
}

bool RemovalLocks::peerHoldsAdministratorRight() const {
  // The process that holds the connection, as the kernel named it when it connected; a process
  // that has gone, whose pid now names another process, or whose start could not be read when it
  // connected (so that a reused pid cannot be told apart), holds nothing.
  const std::optional<std::uint64_t> now = processStartTime(caller_.pid);
  if (!now || caller_.pid <= 0 || caller_.startTime == 0 || *now != caller_.startTime) {
    logMessage(LogLevel::Failure, "agentd: the process of uid %u is gone; no administrator right",
               static_cast<unsigned>(caller_.uid));
    return false;
  }
  const platform::AuthorizationSubject subject{caller_.pid, *now, caller_.uid};
  // No dialog of the agent's own: a right the caller obtained (and the policy keeps for it)
  // counts, anything else is a refusal.
  const platform::PolicyAnswer answer = platform::authorizationBackend().check(
      subject, kQBAuthorizationRightAdmin, platform::Interaction::NotAllowed);
  const bool granted = answer == platform::PolicyAnswer::Granted;
  logMessage(granted ? LogLevel::Debug : LogLevel::Failure,
             "agentd: administrator right of pid %d (uid %u): %s", static_cast<int>(caller_.pid),
             static_cast<unsigned>(caller_.uid), granted ? "granted" : "not granted");
  return granted;
}

}  // namespace qb::agentd
