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

#include "agent/StoreCommands.h"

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

/// Backs out an installation that did not finish: the plug-ins remove what they may have applied
/// of `profile`, then its store entry (that record alone, by its installation date) goes, and the
/// newest of `previous`, the finished revisions it was to replace, is applied again through the
/// plug-ins. No lock rule applies and no authorization is asked for: the profile never counted as
/// installed. When the plug-ins cannot remove the payloads the entry stays, still unfinished, and
/// the error says why. "_installFailed" is set in the profile's user data, so that the removal is
/// not announced to the activity notifier as one.
std::optional<JXError> backOutInstallation(const QBProfileManager& manager,
                                           std::shared_ptr<QBProfile> profile,
                                           const QBUserRecord* QB_NULLABLE user,
                                           const qb::agent::ProfileList& previous);

/// Whether `profile` is an unfinished installation whose installing process is gone, as the
/// agent marks it in listings.
bool isAbandonedInstallation(const QBProfile& profile);

/// Backs `profile` out when it is an abandoned installation; false when that took it away (it is
/// then left out of a listing), true for every other profile and for one whose back-out failed
/// (it stays in, unfinished).
bool settleAbandonedInstallation(const QBProfileManager& manager,
                                 const std::shared_ptr<QBProfile>& profile);

/// `listed` without the abandoned installations among them, each backed out on the way; one whose
/// back-out failed stays in, unfinished.
QBProfileSet settleAbandonedInstallations(const QBProfileManager& manager, QBProfileSet listed);

}  // namespace qb::manager
