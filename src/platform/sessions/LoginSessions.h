// The graphical login sessions: from logind where it runs (sessions of type x11, wayland or mir,
// in logind's order), else from the login records (entries of a logged-in user on an X display,
// ":0"), in the records' order.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform::sessions {

struct LoginSession {
  std::string userName;
  bool operator==(const LoginSession&) const = default;
};

/// The sessions, or nothing when the machine keeps no session list at all.
using SessionList = std::optional<std::vector<LoginSession>>;

/// The sessions, or nothing when the machine keeps no session list at all (no logind, no login
/// records). A `SessionList` installed in the process context (a test's
/// `ScopedOverride<SessionList>`) is the answer instead.
std::optional<std::vector<LoginSession>> graphicalLoginSessions();

/// What logind says of the calling process's session: its type ("x11", "wayland", "tty"...), or
/// nothing when the process is in no session or logind does not run.
struct CallerSessionType {
  std::optional<std::string> type;
};

/// The calling process's session type. A `CallerSessionType` installed in the process context (a
/// test's `ScopedOverride<CallerSessionType>`) is the answer instead.
std::optional<std::string> callerSessionType();

/// The name of the user `uid` in the user database, or nothing when there is none.
std::optional<std::string> userNameOf(uid_t uid);

/// True for the session types of a graphical login: x11, wayland and mir.
bool isGraphicalSessionType(std::string_view type);

/// The sessions on an X display recorded in the login-record file `file` (in the utmp format);
/// nothing when the file cannot be read.
std::optional<std::vector<LoginSession>> graphicalSessionsFromLoginRecords(const std::string& file);

}  // namespace qb::platform::sessions
