// The file side's routines for the agent's routine table: the profiles flag (18021), the
// login-window settings (18035), the cache files (18045), the recomposition (18046) and the hint
// flags (18047, 18048), each with its access rule.
#pragma once

#include "Notifications.h"
#include "ProfileSource.h"
#include "ServerRoutines.h"

namespace qb::agentd {

class ProfileStore;

/// A `ProfileSource` over the configuration-profile store.
class StoreProfileSource : public ProfileSource {
 public:
  explicit StoreProfileSource(ProfileStore& store) : store_(store) {}
  Expected<std::vector<plist::Dictionary>, std::error_code> profilesForUser(
      std::string_view userGuid) override;
  Expected<std::vector<plist::Dictionary>, std::error_code> deviceProfiles() override;
  Expected<bool, std::error_code> anyProfileInstalled() override;
  Expected<ChangedDomains, std::error_code> changedDomains(std::string_view userGuid) override;
  Expected<std::vector<plist::Dictionary>, std::error_code> profilesForDomains(
      std::string_view userGuid, const DomainSet& domains) override;
  Expected<void, std::error_code> settleChangedDomains(std::string_view userGuid,
                                                       const ChangedDomains& changed) override;

 private:
  ProfileStore& store_;
};

/// Installs the file side's handlers in `table`. `profiles` and `poster` must outlive it.
void installFileRoutines(RoutineTable& table, ProfileSource& profiles, NotificationPoster& poster);

}  // namespace qb::agentd
