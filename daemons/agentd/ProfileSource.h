// What the file side of the agent reads from the profile store: the installed configuration
// profiles of one user and of the device, as the profile dictionaries they were installed as
// (with the store's own fields, "installationDate" among them). The store implements it; tests
// use a table.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <string_view>
#include <system_error>
#include <vector>

namespace qb::agentd {

class ProfileSource {
 public:
  virtual ~ProfileSource() = default;

  /// The profiles filed under the user GUID `userGuid` (not the device's), in installation order.
  virtual Expected<std::vector<plist::Dictionary>, std::error_code> profilesForUser(
      std::string_view userGuid) = 0;
  /// The device ("_computerlevel") profiles, in installation order.
  virtual Expected<std::vector<plist::Dictionary>, std::error_code> deviceProfiles() = 0;
  /// Whether any configuration profile is installed, for any user or the device.
  virtual Expected<bool, std::error_code> anyProfileInstalled() = 0;
};

}  // namespace qb::agentd
