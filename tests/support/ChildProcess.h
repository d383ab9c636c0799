// Running a piece of a test in a forked child, optionally after dropping to an ordinary user, for
// behaviour that depends on who the caller is or on being a separate process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qb::testing {

/// The uid tests drop to: "nobody".
inline constexpr uid_t kUnprivilegedUid = 65534;

/// Runs `body` in a forked child. With `dropTo`, the child first gives up root for that user and
/// group (no supplementary groups). `body` returns an empty string for success or says what went
/// wrong; that text comes back here ("child exited abnormally" when it crashed, "could not drop
/// privileges" when it could not become the user).
std::string runInChild(const std::function<std::string()>& body,
                       std::optional<uid_t> dropTo = std::nullopt);

/// Waits for the child `pid` to end: its exit status, 128 plus the signal that ended it, or -1.
int reapChild(pid_t pid);

}  // namespace qb::testing
