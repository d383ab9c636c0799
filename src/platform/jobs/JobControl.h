// Per-user jobs: the service manager's enable switch and the job control tool.
//
// A job is a systemd user unit named by its label ("<label>.service"). An ordinary caller switches
// it in its own manager (`systemctl --user`). The super-user is none of the users, so it asks
// each user's own manager by name (`systemctl --user -M NAME@`); and, as a job of every
// user must also reach the users whose manager does not run now, an enable or disable from the
// super-user also goes machine-wide (`systemctl --global`), which every user's manager reads when
// it starts, that is at the user's next login. Switching one named user whose manager does not
// run falls back to the machine-wide switch for an enable only: a disable there would take the
// job from every user.
//
// The control tool takes the verbs "load", "unload", "enable", "disable" and "remove" with their
// arguments and is run as a child with its output to the null device.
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

/// Whether `name` may travel to the service manager as a unit-name stem: 1 to 200 characters of
/// letters, digits and "._-:\@", not starting with "-" (so it is never read as an option). A user
/// name must also be without "@", which would name a host.
bool isSafeJobName(std::string_view name);

/// Carries `verb` ("enable", "disable", "start", "stop") for `unit` to the managers it concerns
/// and waits for each run:
///  - an ordinary caller: its own manager (`namedUser` is not looked at);
///  - the super-user with no `namedUser`: for "enable" and "disable" the machine-wide switch
///    first, then the manager of each user logged in now (`sessionUserNames`);
///  - the super-user for `namedUser`: that user's manager; when it does not answer an "enable",
///    the machine-wide enable is made in its place, so that it takes effect at the next login.
/// Every run that fails is logged with the user it was for. True when all succeeded, except that
/// a user's manager that did not answer is forgiven when a machine-wide switch succeeded.
bool runServiceManager(std::string_view verb, std::string_view unit,
                       const std::optional<std::string>& namedUser = std::nullopt);

/// The users logged in now, by name, in ascending uid order: whose managers the super-user's
/// switches reach. A `SessionUsers` installed in the process context (a test's
/// `ScopedOverride<SessionUsers>`) is the answer instead.
struct SessionUsers {
  std::vector<std::string> names;
};
std::vector<std::string> sessionUserNames();

/// The program named by the setting at `settingPath`, or `fallback` when there is none or it
/// cannot be trusted; a setting that is not an absolute path counts as none.
std::string programFromSetting(std::string_view settingPath, std::string_view fallback);

class JobControl {
 public:
  virtual ~JobControl() = default;
  /// Switches the per-user job `label` on or off (for the super-user: for every user); true when
  /// the service manager did it.
  virtual bool setJobEnabled(std::string_view label, bool enabled) = 0;
  /// Runs the control tool with `arguments` and waits: its exit status (-1 when a signal ended
  /// it), or the errno of starting it.
  virtual Expected<int, int> runControlTool(const std::vector<std::string>& arguments) = 0;
};

/// The one installed in the process context (`ScopedOverride<JobControl>`), else the machine's.
JobControl& jobControl();

}  // namespace qb::platform::jobs
