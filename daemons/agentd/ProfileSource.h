// What the file side of the agent reads from the profile store: the installed configuration
// profiles of one user and of the device, as the profile dictionaries they were installed as
// (with the store's own fields, "installationDate" among them). The store implements it; tests
// use a table.
//
// The managed preferences of a user (or the device) are recomposed from what changed since they
// were last composed: the store keeps, for every user, the preference domains whose contributing
// records changed, and which records contribute to each domain. A source that keeps no such
// account reports every domain as changed, and each recomposition composes everything.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::agentd {

using DomainSet = std::set<std::string, std::less<>>;

/// The preference domains of one user whose managed preferences may differ from what was last
/// composed.
struct ChangedDomains {
  /// Every domain, the files of domains no profile sets any more included.
  bool all = true;
  /// Otherwise these.
  DomainSet domains;
  /// The account's position: settling up to it leaves changes made after the reading.
  std::int64_t generation = 0;
};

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

  /// What changed for `userGuid` ("_computerlevel" for the device) since its last settling.
  virtual Expected<ChangedDomains, std::error_code> changedDomains(std::string_view userGuid) {
    (void)userGuid;
    return ChangedDomains{};
  }
  /// The profiles of `userGuid` that contribute to at least one of `domains`, in installation
  /// order. They may contribute to other domains too.
  virtual Expected<std::vector<plist::Dictionary>, std::error_code> profilesForDomains(
      std::string_view userGuid, const DomainSet& domains) {
    (void)domains;
    return profilesForUser(userGuid);
  }
  /// Records that the managed preferences of `userGuid` are composed from everything that
  /// `changed` reported.
  virtual Expected<void, std::error_code> settleChangedDomains(std::string_view userGuid,
                                                               const ChangedDomains& changed) {
    (void)userGuid;
    (void)changed;
    return {};
  }
};

}  // namespace qb::agentd
