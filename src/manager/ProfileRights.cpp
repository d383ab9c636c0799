// The pieces installing and removing share: whether the caller may change a profile, the
// administrator authorization cached in the profile object, the user info of the change
// notification and the recomposite request for payloads no plug-in handled.
#include <quorbis/foundation/Authorization.h>
#include <quorbis/manager/QBProfileManager.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "platform/base/ProcessContext.h"

namespace {

using qb::LogLevel;
using qb::logMessage;

bool runningAsSuperUser() { return qb::platform::ProcessContext::process().caller().isSuperUser(); }

// Asks for the rights with `handle`: 0 when granted, else the service's status as the callers of
// the manager see it (a cancelled dialog is -128 whatever the service said).
std::int32_t copyRights(AuthorizationRef handle, const std::vector<std::string>& rights) {
  std::vector<std::string> granted;
  const int status = QBAuthorizationCopyRights(
      handle, rights, kQBAuthorizationFlagInteractionAllowed | kQBAuthorizationFlagExtendRights,
      &granted);
  return QBAuthorizationStatusForCaller(status);
}

}  // namespace

std::int32_t DoCachedAuthorization(QBProfile* profile, std::string_view right) {
  if (profile == nullptr) return kQBAuthorizationStatusInvalidPointer;
  const std::vector<std::string> rights{std::string(right)};

  AuthorizationRef handle = profile->authorizationRef();
  if (handle == nullptr) {
    const int created = QBAuthorizationCreate(&handle);
    if (created != kQBAuthorizationStatusSuccess || handle == nullptr) {
      return QBAuthorizationStatusForCaller(
          created != kQBAuthorizationStatusSuccess ? created : kQBAuthorizationStatusInternal);
    }
    profile->setAuthorizationRef(handle);
  }

  const std::int32_t first = copyRights(handle, rights);
  if (first == kQBAuthorizationStatusSuccess || first == kQBCanceledStatusForCaller) return first;

  // The cached handle may be stale (one rebuilt from an external form that no longer names
  // anything, say): try once more with a fresh one, which replaces it in the profile.
  AuthorizationRef fresh = nullptr;
  const int created = QBAuthorizationCreate(&fresh);
  if (created != kQBAuthorizationStatusSuccess || fresh == nullptr) {
    return QBAuthorizationStatusForCaller(
        created != kQBAuthorizationStatusSuccess ? created : kQBAuthorizationStatusInternal);
  }
  profile->setAuthorizationRef(fresh);
  return copyRights(fresh, rights);
}

bool QBProfileManager::isUserAllowed(const QBUserRecord* user, QBProfile& profile) const {
  if (runningAsSuperUser()) return true;
  if (profile.installedByMDM()) return true;
  if (user != nullptr && user->isGuestUser()) {
    logMessage(LogLevel::Failure, "QBProfileManager.isUserAllowed guest user is not allowed");
    return false;
  }
  const std::optional<std::string>& assigned = profile.assignedUserName();
  if (assigned && *assigned == kQBComputerLevel) {
    return DoCachedAuthorization(&profile, kQBAuthorizationRightAdmin) ==
           kQBAuthorizationStatusSuccess;
  }
  return true;
}

void QBProfileManager::recompositeKestrin(std::optional<std::string_view> userName,
                                          std::optional<std::string_view> profileUUID, uid_t uid,
                                          const qb::plist::Dictionary* infoDict) const {
  UpdateProfilesFlagFile();
  const bool atLogin = getMode() == kQBProfileManagerModeLogin;
  MIG_ProfileRecompositeZEVForUser(userName, static_cast<std::int32_t>(uid), profileUUID, nullptr,
                                   atLogin, infoDict);
  logMessage(LogLevel::Debug, "QBProfileManager.recompositeKestrin done");
}

qb::plist::Dictionary QBProfileManager::changeNotificationUserInfo(const QBProfile& profile,
                                                                   const QBUserRecord* user,
                                                                   std::string_view action) {
  using qb::plist::Value;
  qb::plist::Dictionary info;
  if (profile.profileUUID()) info.set(kQBProfileUUIDKey, Value(*profile.profileUUID()));
  const bool superUser = runningAsSuperUser();
  info.set(kQBProfileUserUIDKey, Value(superUser ? std::string("0") : std::to_string(::getuid())));
  if (!superUser && user != nullptr) info.set(kQBProfileUsernameKey, Value(user->shortName()));
  info.set(kQBProfileActionKey, Value(std::string(action)));
  qb::plist::Array types;
  if (const std::optional<qb::plist::Array>& items = profile.configurationItems()) {
    for (const Value& item : *items) {
      const qb::plist::Dictionary* payload = item.asDictionary();
      if (payload == nullptr) continue;
      if (const std::string* type = payload->getString("PayloadType"))
        types.push_back(Value(*type));
    }
  }
  info.set(kQBProfileTypesKey, Value(std::move(types)));
  return info;
}
