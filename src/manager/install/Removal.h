// What installation shares with removal: the lock rules a profile that goes must pass, and the
// removal path an installation takes to back itself out.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <memory>
#include <optional>
#include <string_view>

namespace qb::manager {

/// The rules every removal of `profile` for `user` (null: the device) passes, also the removal of
/// a revision that an installation replaces: the caller must be allowed to change the profile;
/// then a removal password that `password` does not match (a mismatch costs a second), or the
/// removal-disallowed flag without a password, needs the administrator right, which overrides
/// both. Nothing when the profile may go; else the removal's error: "QBProfileManager" -208 for a
/// caller not allowed, "HXOSStatusErrorDomain" -128 for a cancelled authorization, otherwise
/// "QBProfileManager" -204. The right obtained is cached in `profile`.
std::optional<JXError> checkRemovalLocks(const QBProfileManager& manager, QBProfile& profile,
                                         const QBUserRecord* QB_NULLABLE user,
                                         std::optional<std::string_view> password);

/// Removes a profile whose installation failed after it entered the store: a removal that ignores
/// the lock rules and does not ask for the administrator right the plug-ins may want for removing,
/// since the caller was allowed to store the profile a moment ago and a refused prompt must not
/// leave it stored. The profile's user data holds "_installFailed", so the removal is not reported
/// to the activity notifier.
std::optional<JXError> backOutInstallation(const QBProfileManager& manager,
                                           const std::shared_ptr<QBProfile>& profile,
                                           const QBUserRecord* QB_NULLABLE user);

}  // namespace qb::manager
