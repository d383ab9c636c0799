// Who is logged in now: the users with a session, from logind where it runs, else from the login
// records (utmp). Each user once, in ascending uid order.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qb::platform::sessions {

std::vector<uid_t> loggedInUserIDs();

}  // namespace qb::platform::sessions
