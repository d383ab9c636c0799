/*
 * Answers which users have graphical sessions and what type of session the calling process has.
 * Each of the two questions first looks for a value installed in the process context, and only
 * without one turns to the machine. The directory test for logind then picks the source: the
 * session list comes from logind or else from the utmp file, while the caller's type has no second
 * source. An absent optional means there was no answer, whereas an empty vector means a source was
 * consulted and gave no graphical session.
 */
#include "platform/sessions/LoginSessions.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/base/ProcessContext.h"

namespace qb::platform::sessions {

std::optional<std::string> userNameOf(uid_t uid) {
  passwd record{};
  passwd* found = nullptr;
  char buffer[4096];
  // An unknown uid is reported as success with a null result, so both have to be tested. The name
  // points into the local buffer and is copied before returning.
  if (::getpwuid_r(uid, &record, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

namespace {

bool logindRuns() {
  struct stat info {};
  return ::stat("/run/systemd/sessions", &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<LoginSession> fromLogind() {
  std::vector<LoginSession> out;
  char** ids = nullptr;
  const int n = sd_get_sessions(&ids);
  // A negative count is an error code; both loops then run zero times and the list comes back
  // empty.
  for (int i = 0; i < n && ids != nullptr; ++i) {
    char* type = nullptr;
    uid_t uid = 0;
    if (sd_session_get_type(ids[i], &type) >= 0 && type != nullptr &&
        isGraphicalSessionType(type) && sd_session_get_uid(ids[i], &uid) >= 0) {
      // A session whose uid has no entry in the user database is left out.
      if (auto name = userNameOf(uid)) out.push_back(LoginSession{std::move(*name)});
    }
    std::free(type);
  }
  if (ids != nullptr) {
    for (int i = 0; i < n; ++i) std::free(ids[i]);
    std::free(ids);
  }
  return out;
}

}  // namespace

bool isGraphicalSessionType(std::string_view type) {
  return type == "x11" || type == "wayland" || type == "mir";
}

std::optional<std::string> callerSessionType() {
  if (const auto* given = ProcessContext::process().installed<CallerSessionType>()) {
    return given->type;
  }
  if (!logindRuns()) return std::nullopt;
  char* session = nullptr;
  // Pid 0 stands for the calling process.
  if (sd_pid_get_session(0, &session) < 0 || session == nullptr) return std::nullopt;
  char* type = nullptr;
  std::optional<std::string> result;
  if (sd_session_get_type(session, &type) >= 0 && type != nullptr) result = std::string(type);
  std::free(type);
  std::free(session);
  return result;
}

std::optional<std::vector<LoginSession>> graphicalSessionsFromLoginRecords(
    const std::string& file) {
  // Checked up front so that an unreadable file gives nothing, while a readable one without
  // matches gives an empty list.
  if (::access(file.c_str(), R_OK) != 0) return std::nullopt;
  // The login-record iteration keeps process-wide state, the file name included.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::vector<LoginSession> out;
  ::utmpxname(file.c_str());
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // These fixed-size fields carry no terminating NUL when full, so the length is bounded by the
    // field.
    const std::string_view line(entry->ut_line, ::strnlen(entry->ut_line, sizeof entry->ut_line));
    const std::string_view host(entry->ut_host, ::strnlen(entry->ut_host, sizeof entry->ut_host));
    // A display manager records the X display as the line (or the host, for some).
    if (!line.starts_with(':') && !host.starts_with(':')) continue;
    std::string name(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
    if (!name.empty()) out.push_back(LoginSession{std::move(name)});
  }
  ::endutxent();
  ::utmpxname(_PATH_UTMPX);
  return out;
}

std::optional<std::vector<LoginSession>> graphicalLoginSessions() {
  // The pointer tells whether a list is installed; the list itself may hold nothing, and that is
  // then returned as the answer.
  if (const SessionList* installed = ProcessContext::process().installed<const SessionList>()) {
    return *installed;
  }
  if (logindRuns()) return fromLogind();
  return graphicalSessionsFromLoginRecords(_PATH_UTMPX);
}

}  // namespace qb::platform::sessions
