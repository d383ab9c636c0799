// Secure settings: one property-list file per settings domain that only the agent writes, in the
// device's settings folder or in one folder per user, found by readers at a fixed layout:
//
//   device   /var/db/Quorbis/Settings/<domain>.plist
//   user     /var/db/Quorbis/Settings/User_Settings/<user GUID>/<domain>.plist
//
// A "/" in the domain or the GUID becomes "_", so each is one file-name component. The payload
// plug-ins ask the management host for such writes; the host, running as the super-user, asks
// the agent (routine 18049, super-user only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ServerRoutines.h"

namespace qb::agentd {

/// `component` with every "/" replaced by "_".
std::string cleanSecureSettingsComponent(std::string_view component);

/// Writes the dictionary in `settingsBytes` (any property-list form; it must be a dictionary) as
/// the settings of `domain`, for the device when `userGUID` is empty, else for that user. 0, or
/// -50 for an empty domain, a domain or GUID that cleans to no usable file name ("." or "..") or
/// bytes that are no dictionary, -36 when the file could not be written. Logged.
std::int32_t writeSecureSettings(std::string_view domain, std::string_view userGUID,
                                 std::span<const std::uint8_t> settingsBytes);

/// Installs the handler of routine 18049 in `table`, for the super-user only.
void installSecureSettingsRoutine(RoutineTable& table);

}  // namespace qb::agentd
