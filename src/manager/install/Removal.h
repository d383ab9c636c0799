// The removal path an installation takes to back itself out.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <memory>
#include <optional>

namespace qb::manager {

/// Removes a profile whose installation failed after it entered the store: a removal that ignores
/// the lock rules and does not ask for the administrator right the plug-ins may want for removing,
/// since the caller was allowed to store the profile a moment ago and a refused prompt must not
/// leave it stored. The profile's user data holds "_installFailed", so the removal is not reported
/// to the activity notifier.
std::optional<JXError> backOutInstallation(const QBProfileManager& manager,
                                           const std::shared_ptr<QBProfile>& profile,
                                           const QBUserRecord* QB_NULLABLE user);

}  // namespace qb::manager
