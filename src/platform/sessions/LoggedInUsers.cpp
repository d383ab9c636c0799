/*
 * Builds one sorted list of the uids that have a session, asking logind first and resolving names
 * from the utmp records only when logind yields no uid.
 */
#include "platform/sessions/LoggedInUsers.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <utmpx.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qb::platform::sessions {
namespace {

std::vector<uid_t> fromLogind() {
  uid_t* uids = nullptr;
  const int n = sd_get_uids(&uids);
  std::vector<uid_t> out;
  if (n > 0 && uids != nullptr) out.assign(uids, uids + n);
  // The array is allocated for the caller to free; it starts out null, which free accepts.
  std::free(uids);
  return out;
}

std::vector<uid_t> fromLoginRecords() {
  // The utmp iteration keeps process-wide state.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::vector<uid_t> out;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    const std::string name(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
    passwd record{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &record, buffer, sizeof buffer, &found) == 0 && found) {
      out.push_back(found->pw_uid);
    }
  }
  ::endutxent();
  return out;
}

}  // namespace

std::vector<uid_t> loggedInUserIDs() {
  std::vector<uid_t> uids = fromLogind();
  // A logind error and zero users both arrive as an empty list, so either leads to the login
  // records.
  if (uids.empty()) uids = fromLoginRecords();
  std::sort(uids.begin(), uids.end());
  // unique drops only adjacent repeats, hence the sort first: 1000, 0, 1000 becomes 0, 1000, 1000,
  // then 0, 1000.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

}  // namespace qb::platform::sessions
