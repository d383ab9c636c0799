// The services the file side uses in a running agent: accounts from the directory service, the
// logged-in users from the session list, notifications on the system bus.
#pragma once

#include <optional>
#include <string_view>

#include "Notifications.h"
#include "ProfileSource.h"
#include "Recomposition.h"

namespace qb::agentd {

/// The account with short name `name` in the directory's search path. A failed lookup is no
/// account: a request for a user the agent cannot confirm is refused.
std::optional<AccountIdentity> lookupAccount(std::string_view name);

/// Recomposition services over `profiles`, the directory, the session list and `poster`.
RecompositionServices systemRecompositionServices(ProfileSource& profiles,
                                                  NotificationPoster& poster);

}  // namespace qb::agentd
