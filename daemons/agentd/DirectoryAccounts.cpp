/*
 * Connects the recomposition code to the directory, the session list and the notification poster.
 * It keeps no state of its own; the returned services are callables and a pointer to objects the
 * caller owns.
 */
#include "DirectoryAccounts.h"

#include <string>

#include "foundation/log/Log.h"
#include "platform/directory/UserDirectory.h"
#include "platform/sessions/LoggedInUsers.h"

namespace qb::agentd {

std::optional<AccountIdentity> lookupAccount(std::string_view name) {
  auto found = platform::userDirectory().userNamed(name, platform::DirectoryScope::Search);
  if (!found) {
    logMessage(LogLevel::Error, "agentd: looking up user \"%s\" failed: %s",
               std::string(name).c_str(), found.error().message().c_str());
    return std::nullopt;
  }
  // The lookup worked but found nobody. The caller gets the same nullopt as for a failed lookup,
  // which alone is logged.
  if (!*found) return std::nullopt;
  return AccountIdentity{(*found)->uid, (*found)->generatedUID};
}

// The result holds a pointer to `profiles` and a reference to `poster`, so both must outlive it
// and its copies.
RecompositionServices systemRecompositionServices(ProfileSource& profiles,
                                                  NotificationPoster& poster) {
  RecompositionServices services;
  services.profiles = &profiles;
  services.lookupUser = lookupAccount;
  services.loggedInUsers = platform::sessions::loggedInUserIDs;
  services.post = [&poster](std::string_view name, const plist::Dictionary& userInfo) {
    poster.post(name, userInfo);
  };
  return services;
}

}  // namespace qb::agentd
