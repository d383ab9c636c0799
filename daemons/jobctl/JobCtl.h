// quorbis-jobctl: the control tool of the per-user jobs, on systemctl.
//
// Verbs (a job definition FILE is a property list, by its system path, whose "Label" names the
// job; a LABEL names it directly; the job is the systemd user unit "<label>.service"):
//   load [-w] FILE     start the job (-w: switch it on first)
//   unload [-w] FILE   stop the job (-w: and switch it off)
//   enable LABEL       switch the job on
//   disable LABEL      switch the job off
//   remove [-w] LABEL  stop the job (-w is taken for symmetry with load)
// An ordinary caller acts in its own manager. The super-user acts for every user (the
// machine-wide switch and the managers of the users logged in now), or with --user NAME for that
// user alone.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qb::jobctl {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitServiceManager = 1;  ///< a service manager did not do it (logged)
inline constexpr int kExitUsage = 2;
inline constexpr int kExitJobDefinition = 3;  ///< the job definition cannot be used

/// The largest job definition read.
inline constexpr std::size_t kMaxJobDefinitionBytes = 64 * 1024;

extern const char* const kUsage;

/// Runs the tool with `arguments` (after the program's name); messages go to `err`, the help to
/// `out`. The exit status.
int runJobCtl(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace qb::jobctl
