// The graphical login sessions: from logind where it runs (sessions of type x11, wayland or mir,
// in logind's order), else from the login records (entries of a logged-in user on an X display,
// ":0"), in the records' order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qb::platform::sessions {

struct LoginSession {
  std::string userName;
  bool operator==(const LoginSession&) const = default;
};

/// The sessions, or nothing when the machine keeps no session list at all (no logind, no login
/// records).
std::optional<std::vector<LoginSession>> graphicalLoginSessions();

/// The sessions on an X display recorded in the login-record file `file` (in the utmp format);
/// nothing when the file cannot be read.
std::optional<std::vector<LoginSession>> graphicalSessionsFromLoginRecords(const std::string& file);

/// Makes `graphicalLoginSessions()` answer `sessions` while it lives. For tests; one at a time.
class ScopedLoginSessions {
 public:
  explicit ScopedLoginSessions(std::optional<std::vector<LoginSession>> sessions);
  ~ScopedLoginSessions();
  ScopedLoginSessions(const ScopedLoginSessions&) = delete;
  ScopedLoginSessions& operator=(const ScopedLoginSessions&) = delete;

 private:
  std::optional<std::vector<LoginSession>> sessions_;
  const std::optional<std::vector<LoginSession>>* previous_;
};

}  // namespace qb::platform::sessions
