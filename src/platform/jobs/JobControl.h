// Per-user jobs: the service manager's enable switch and the job control tool.
//
// A job is a systemd user unit named by its label ("<label>.service"). Enabling it for the caller
// is `systemctl --user enable <unit>`; the super-user, who has no session of the users, switches
// it for every user's manager at once (`systemctl --global`), so that each user's manager picks
// it up at its next start. The control tool takes the verbs "load", "unload", "enable" and
// "remove" with their arguments and is run as a child with its output to the null device.
//
// Both programs are root-owned settings (a path per file, white space around it allowed), so a
// machine or a test can put a scripted one in their place; without a setting they are
// kDefaultServiceManager and kDefaultControlTool.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform::jobs {

inline constexpr std::string_view kServiceManagerSettingPath = "/etc/quorbis/service-manager";
inline constexpr std::string_view kControlToolSettingPath = "/etc/quorbis/control-tool";
inline constexpr std::string_view kDefaultServiceManager = "/usr/bin/systemctl";
inline constexpr std::string_view kDefaultControlTool = "/usr/libexec/quorbis/quorbis-jobctl";

/// The unit of the job `label`.
std::string unitNameForLabel(std::string_view label);

/// What the service manager is asked to switch `label` on or off: for the super-user every
/// user's manager, otherwise the caller's own.
std::vector<std::string> serviceManagerArguments(std::string_view label, bool enabled,
                                                 bool superUser);

/// The program named by the setting at `settingPath`, or `fallback` when there is none or it
/// cannot be trusted; a setting that is not an absolute path counts as none.
std::string programFromSetting(std::string_view settingPath, std::string_view fallback);

class JobControl {
 public:
  virtual ~JobControl() = default;
  /// Switches the per-user job `label` on or off; true when the service manager did it.
  virtual bool setJobEnabled(std::string_view label, bool enabled) = 0;
  /// Runs the control tool with `arguments` and waits: its exit status (-1 when a signal ended
  /// it), or the errno of starting it.
  virtual Expected<int, int> runControlTool(const std::vector<std::string>& arguments) = 0;
};

/// The one installed in the process context (`ScopedOverride<JobControl>`), else the machine's.
JobControl& jobControl();

}  // namespace qb::platform::jobs
