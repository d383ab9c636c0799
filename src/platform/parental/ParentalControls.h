// The parental-controls service: whether a user's launching of programs is restricted, and
// whether one program may be launched for that user.
//
// A machine without the service has no restrictions; `available()` tells the two apart so the
// caller can say so once.
#pragma once

#include <sys/types.h>

#include <string>

namespace qb::platform {

/// Why a launch was refused, as the service tells it.
enum class LaunchRefusal : int {
  None = 0,
  /// The program is on the user's list of programs that may not run.
  Blocked = 8,
};

/// The kinds of launch a caller asks about.
enum class LaunchKind : int {
  /// A program that an app extension brings, started on the user's behalf.
  ExtensionExecutable = 6,
};

class ParentalControls {
 public:
  virtual ~ParentalControls() = default;
  /// False when the machine has no parental-controls service.
  virtual bool available() const = 0;
  /// Whether `uid` has any app-launch restriction.
  virtual bool hasAppLaunchRestrictions(uid_t uid) const = 0;
  /// Whether the program at `executable` may be launched for `uid`; when not, `*reason` (preset
  /// by the caller) tells why.
  virtual bool mayLaunch(const std::string& executable, uid_t uid, LaunchKind kind,
                         LaunchRefusal* reason) const = 0;
};

/// No service: nothing is restricted.
class NoParentalControls final : public ParentalControls {
 public:
  bool available() const override { return false; }
  bool hasAppLaunchRestrictions(uid_t) const override { return false; }
  bool mayLaunch(const std::string&, uid_t, LaunchKind, LaunchRefusal*) const override {
    return true;
  }
};

/// The service in use: the one installed in the process context, else the machine's.
const ParentalControls& parentalControls();

}  // namespace qb::platform
