/*
 * Finds a local account's record by short name and gathers the names behind the graphical login
 * sessions. The two functions share no state and ask the platform layer afresh on each call. Both
 * report failure as an empty optional.
 */
#include "accounts/users/LocalUsers.h"

#include <algorithm>
#include <string>

#include "foundation/log/Log.h"
#include "platform/sessions/LoginSessions.h"

namespace qb::accounts {

std::optional<platform::UserRecord> LocalUserRecordFromName(std::string_view userName) {
  const std::string name(userName);
  logMessage(LogLevel::Debug, "LocalUserRecordFromName: %s", name.c_str());
  auto found = platform::userDirectory().userNamed(userName, platform::DirectoryScope::Local);
  if (!found) {
    logMessage(LogLevel::Failure, "LocalUserRecordFromName: looking up %s failed: %s", name.c_str(),
               found.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*found);
}

std::optional<std::vector<std::string>> GetLoggedInUserShortNames(bool skipRoot) {
  const auto sessions = platform::sessions::graphicalLoginSessions();
  if (!sessions) return std::nullopt;
  // Stays unset until a name qualifies, so callers never get an empty list. With `skipRoot`,
  // sessions of ann, root, ann give just ann.
  std::optional<std::vector<std::string>> names;
  for (const auto& session : *sessions) {
    if (session.userName.empty()) continue;
    if (skipRoot && session.userName == "root") continue;
    if (!names) names.emplace();
    if (std::find(names->begin(), names->end(), session.userName) == names->end()) {
      names->push_back(session.userName);
    }
  }
  return names;
}

}  // namespace qb::accounts
