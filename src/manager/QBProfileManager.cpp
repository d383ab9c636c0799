// The shared manager, the mode, the user GUID of a record, the queries and the write-back of a
// profile's user data.
#include <quorbis/manager/QBProfileManager.h>

#include <atomic>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "foundation/log/ZEVLogging.h"
#include "manager/TraceCodes.h"
#include "platform/trace/Trace.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
using qb::platform::traceEvent;

// One process-wide value; relaxed atomics keep a stray concurrent reader well defined without
// making the mode anything more than the plain setting it is.
std::atomic<std::uint64_t> gMode{0};

std::optional<QBProfileSet> setOf(qb::agent::ProfileList profiles) {
  if (profiles.empty()) return std::nullopt;
  return QBProfileSet(std::move(profiles));
}

qb::agent::OptionalString optionalView(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A failed listing in a reader's form: null, with the reason in the caller's slot.
std::optional<QBProfileSet> readerForm(qb::agent::StoreResult<qb::agent::ProfileList> listed,
                                       std::optional<JXError>* error) {
  if (!listed) {
    if (error != nullptr) *error = std::move(listed).error();
    return std::nullopt;
  }
  return setOf(std::move(*listed));
}

std::optional<JXError> flushUserData(const QBProfile& profile, qb::agent::OptionalString guid) {
  const qb::agent::OptionalString identifier = optionalView(profile.profileIdentifier());
  const auto stored = qb::agent::listProfilesWithIdentifier(identifier, guid);
  if (!stored) {
    // The count is only a check; the write below says whether the store took the data.
    logMessage(LogLevel::Failure,
               "QBProfileManager.flushProfileUserData existing profiles cannot be listed: %ld",
               static_cast<long>(stored.error().code()));
  } else if (stored->size() != 1) {
    logMessage(LogLevel::Failure,
               "QBProfileManager.flushProfileUserData existing profiles count = %lu",
               static_cast<unsigned long>(stored->size()));
  }
  const qb::plist::Dictionary* userData = profile.internalData();
  if (userData == nullptr) return std::nullopt;
  qb::agent::StoreDone written = qb::agent::setUserDictionary(userData, identifier, guid);
  if (!written) return std::move(written).error();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<QBProfileManager> QBProfileManager::sharedProfileManager(
    const qb::plist::Data* authorizationData) {
  // A function-local static: made once, even when the first callers race.
  static const std::shared_ptr<QBProfileManager> shared = initWithData(authorizationData);
  return shared;
}

std::shared_ptr<QBProfileManager> QBProfileManager::sharedProfileManager() {
  return sharedProfileManager(nullptr);
}

std::shared_ptr<QBProfileManager> QBProfileManager::initWithData(const qb::plist::Data*) {
  ZEVLoggingInit();
  return std::make_shared<QBProfileManager>(Token{});
}

std::shared_ptr<QBProfileManager> QBProfileManager::init() {
  logMessage(LogLevel::Error, "Calling -[QBProfileManager init] is not allowed");
  return nullptr;
}

void QBProfileManager::setMode(std::uint64_t mode) { gMode.store(mode, std::memory_order_relaxed); }

std::uint64_t QBProfileManager::getMode() { return gMode.load(std::memory_order_relaxed); }

std::optional<std::string> QBProfileManager::guidForUser(const QBUserRecord* user) const {
  if (user == nullptr) return std::string(kQBComputerLevel);
  return user->generatedUID();
}

std::optional<QBProfileSet> QBProfileManager::profilesForUser(std::string_view userGUID,
                                                              std::optional<JXError>* error) const {
  traceEvent(qb::manager::kTraceProfilesForUserStart, 0);
  logMessage(LogLevel::Debug, "QBProfileManager.profilesForUser ---- userGUID = %.*s",
             static_cast<int>(userGUID.size()), userGUID.data());
  // Only the profiles filed under this GUID: for "_computerlevel" those are the device's.
  std::optional<QBProfileSet> result =
      readerForm(qb::agent::listProfilesForUser(userGUID, false), error);
  traceEvent(qb::manager::kTraceProfilesForUserEnd, 0);
  return result;
}

std::optional<QBProfileSet> QBProfileManager::profilesForUserRecord(
    const QBUserRecord* user, std::optional<JXError>* error) const {
  traceEvent(qb::manager::kTraceProfilesForUserStart, 0);
  logMessage(LogLevel::Debug, "QBProfileManager.profilesForUserRecord ---- user = %s",
             user != nullptr ? user->shortName().c_str() : std::string(kQBComputerLevel).c_str());
  std::optional<QBProfileSet> result;
  // A record without a GUID names no owner in the store. Asking without one would list records
  // regardless of their owner and hand them out as this user's, so such a user has none.
  if (const std::optional<std::string> guid = guidForUser(user)) {
    result = profilesForUser(*guid, error);
  } else {
    logMessage(LogLevel::Failure, "QBProfileManager.profilesForUserRecord user %s has no GUID",
               user->shortName().c_str());
  }
  const std::int64_t code = error != nullptr && error->has_value() ? (*error)->code() : 0;
  traceEvent(qb::manager::kTraceProfilesForUserEnd, code);
  return result;
}

std::optional<QBProfileSet> QBProfileManager::allProfiles(std::optional<JXError>* error) const {
  traceEvent(qb::manager::kTraceAllProfilesStart, 0);
  std::optional<QBProfileSet> result = readerForm(qb::agent::listProfilesForAllUsers(true), error);
  traceEvent(qb::manager::kTraceAllProfilesEnd, 0);
  return result;
}

// installedProfiles and allInstalledProfiles live with installation and removal, whose back-out
// of abandoned installations they use.

bool QBProfileManager::profilesAreInstalled() const {
  return !MIG_ProfilesForAllUsersAsQBProfile(true).empty();
}

std::optional<JXError> QBProfileManager::flushProfileUserData(const QBProfile& profile,
                                                              const QBUserRecord* user) const {
  return flushUserData(profile, optionalView(guidForUser(user)));
}

std::optional<JXError> QBProfileManager::flushProfileUserData(const QBProfile& profile,
                                                              std::string_view userGUID) const {
  return flushUserData(profile, userGUID);
}
