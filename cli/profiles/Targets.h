// Whom a subcommand works for: the device, or one user named with "--user NAME".
#pragma once

#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <optional>
#include <string>

#include "Outcome.h"

namespace qb::profiles {

struct Target {
  /// Null: the device.
  std::optional<QBUserRecord> user;

  const QBUserRecord* record() const { return user ? &*user : nullptr; }
  /// "the device" or "user 'alice'".
  std::string describe() const;
};

/// The target of `userName` (none: the device), looked up in the directory under the current
/// root. A user that does not exist is a NotFound failure; a directory that cannot be asked, a
/// failure.
std::optional<Target> resolveTarget(const std::string* userName, Failure* failure);

/// For whom an installed profile is filed: "the device", "user 'alice'" (or its GUID when the
/// record has no name).
std::string installedFor(const QBProfile& profile);

/// True when the installed profile is filed for the device.
bool isDeviceProfile(const QBProfile& profile);

}  // namespace qb::profiles
