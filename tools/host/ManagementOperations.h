// The tools module's operations beyond the plug-in calls: what the library asks about how the
// machine is managed, and the upkeep it asks for (secure-settings migration, removing device
// profiles by what they hold, the check-ins of login time).
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>

namespace qb::tools {

/// Has the agent move the legacy secure-settings folder of `uid` to the user's folder. False with
/// the agent's status as a "QBProfileManager" error when it did not (the legacy folder is then
/// left as it was).
bool migrateSecureSettingsForUser(std::uint32_t uid, std::optional<JXError>* error);

}  // namespace qb::tools
