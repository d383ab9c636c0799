// Managed preferences, recomposed from the installed profiles.
//
// Which payloads contribute what to which domain is the rule of quorbis/profile/PreferenceDomains.h,
// shared with the custom-preferences plug-in: a payload whose type names a domain
// ("com.zorvane.dock") contributes its keys that do not begin with "Payload"; a custom-preferences
// payload contributes its "PayloadContent" dictionary, domain by domain
// ({"com.zorvane.dock": {"tilesize": 32}}). Where two payloads set one key of one domain,
// the payload of the profile installed last wins (by "installationDate", then store order), and
// within one profile the later payload; a value is replaced whole, dictionaries are not merged.
// Payloads that carry credentials (certificates and identities, accounts, 802.1X and VPN
// settings, the removal password, identification) are no preference domains: their secrets would
// land in files everyone may read.
//
// Device profiles compose into "/Library/Managed Preferences/<domain>.plist", a user's into
// "/Library/Managed Preferences/<short name>/<domain>.plist", under the file-system root, as XML
// property lists readable by everyone and written atomically. A domain no profile sets any more
// loses its file; a user folder left empty is removed.
//
// A recomposition composes only what changed since the last one (ProfileSource.h): the domains
// whose contributing profiles came, went or finished installing, from the profiles that
// contribute to them. What it writes is what a recomposition of everything would write.
//
// After a recomposition the agent posts "QBProfilePreferencesChangedNotification" with
// "ProfileUserUID" (the uid as decimal text) and "ProfileUUID" for each user whose preferences it
// recomposed: the user of a user recomposition, every logged-in user for the device; and also for
// the requesting uid when that is not among them, since the requesting process's compositor
// watcher waits for its own uid.
#pragma once

#include <quorbis/profile/PreferenceDomains.h>

#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProfileSource.h"

namespace qb::agentd {

inline constexpr std::string_view kPreferencesChangedNotification =
    "QBProfilePreferencesChangedNotification";

/// Managed preferences by domain, domains in name order.
using ComposedPreferences = std::map<std::string, plist::Dictionary, std::less<>>;

/// The managed preferences `profiles` compose to (pure; no files).
ComposedPreferences composeManagedPreferences(const std::vector<plist::Dictionary>& profiles);

/// The domains the payloads of `profile` contribute to (whether or not they set any key there):
/// what changes when the profile comes or goes.
DomainSet preferenceDomainsOf(const plist::Dictionary& profile);

/// A user account, as the recomposition needs it.
struct AccountIdentity {
  uid_t uid = 0;
  std::string guid;
};

/// What the recomposition uses besides the store; each is replaced in tests.
struct RecompositionServices {
  ProfileSource* profiles = nullptr;
  /// The account with short name `name`; nothing when there is none.
  std::function<std::optional<AccountIdentity>(std::string_view name)> lookupUser;
  /// The uids of the users logged in now.
  std::function<std::vector<uid_t>()> loggedInUsers;
  /// Posts a distributed notification; failures are the poster's to log.
  std::function<void(std::string_view name, const plist::Dictionary& userInfo)> post;
};

/// The decoded fields of routine 18046 that matter here, and who sent it.
struct RecompositionRequest {
  uid_t callerUid = 0;          ///< from the connection, not from the request
  std::int32_t requestUid = 0;  ///< the uid field: the requesting process's effective uid
  std::string userName;         ///< short name; "" or "_computerlevel" for the device
  std::string profileUUID;
};

/// Recomposes the device's managed preferences and, for a user request, that user's; then posts
/// the notifications. A user name must be a plain name of an existing account; a caller other
/// than the super-user may only recompose its own account. 0, or a non-zero status (logged).
std::int32_t recomposeManagedPreferences(const RecompositionServices& services,
                                         const RecompositionRequest& request);

}  // namespace qb::agentd
