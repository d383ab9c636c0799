// Secure settings: one property-list file per settings domain that only the agent writes, in the
// device's settings folder or in one folder per user, found by readers at a fixed layout:
//
//   device   /var/db/Quorbis/Settings/<domain>.plist
//   user     /var/db/Quorbis/Settings/User_Settings/<user GUID>/<domain>.plist
//
// A "/" in the domain or the GUID becomes "_", so each is one file-name component. The payload
// plug-ins ask the management host for such writes; the host, running as the super-user, asks
// the agent (routine 18049, super-user only). A user's folder of the older layout, named by its
// short name in the settings folder, is moved to the GUID's on request (routine 18050).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ServerRoutines.h"

namespace qb::agentd {

/// Writes the dictionary in `settingsBytes` (any property-list form; it must be a dictionary) as
/// the settings of `domain`, for the device when `userGUID` is empty, else for that user. 0, or
/// -50 for an empty domain, a domain or GUID that cleans to no usable file name ("." or "..") or
/// bytes that are no dictionary, -36 when the file could not be written. Logged.
std::int32_t writeSecureSettings(std::string_view domain, std::string_view userGUID,
                                 std::span<const std::uint8_t> settingsBytes);

/// Moves the legacy folder of the user `uid` (its short name) into "User_Settings" under the
/// user's GUID, both taken from the agent's own directory lookup, in one rename that never
/// follows a link. 0 when moved, and when the user's folder is already there (the legacy folder
/// is then left alone); -43 no such user, no usable name or no legacy folder; -36 the move
/// failed (a link, a folder others may change, a disk that refused): the legacy folder stays as
/// it was. Logged.
std::int32_t migrateSecureSettings(std::uint32_t uid);

/// Installs the handlers of routine 18049 (the super-user only) and 18050 (the super-user or the
/// user itself) in `table`.
void installSecureSettingsRoutine(RoutineTable& table);

}  // namespace qb::agentd
