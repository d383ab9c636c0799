// Local user records and the users who have a graphical login session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory/UserDirectory.h"

namespace qb::accounts {

/// The user record of the local accounts whose short name is `userName`, or none (also when the
/// directory cannot be asked; that is logged).
std::optional<platform::UserRecord> LocalUserRecordFromName(std::string_view userName);

/// The short names of the users with a graphical login session, each once, in session order;
/// "root" left out when `skipRoot`. None when the machine keeps no session list or no session
/// names a user.
std::optional<std::vector<std::string>> GetLoggedInUserShortNames(bool skipRoot);

}  // namespace qb::accounts
