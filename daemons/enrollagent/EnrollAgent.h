// quorbis-enrollagent: the per-user enrollment reminder. It runs as the user, in the user's
// service manager (the unit com.zorvane.KestrinAgent.enrollagent.service, started at login while
// the job is switched on), and reminds the user to enroll the device while the enrollment state
// says that this user should be asked: it posts the reminder notification on the system bus and,
// when the user has a graphical session, shows an alert.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qb::enrollagent {

// Exit statuses.
inline constexpr int kExitDone = 0;       ///< reminded, or nothing to remind of
inline constexpr int kExitNotPosted = 1;  ///< the reminder could not be posted (logged)
inline constexpr int kExitUsage = 2;

extern const char* const kUsage;

/// What the alert says.
inline constexpr const char* kAlertHeader = "Enroll This Computer";
inline constexpr const char* kAlertMessage =
    "Your organisation asks that this computer be enrolled in remote management. "
    "\"quorbis-profiles enrollment status\" shows what it asks.";
inline constexpr const char* kAlertButton = "OK";

/// Runs the reminder with `arguments` (after the program's name); the help goes to `out`, usage
/// errors to `err`. The exit status.
int runEnrollAgent(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace qb::enrollagent
