// The system-integrity configuration: which allowances the machine grants.
//
// Linux has no such configuration of its own, so it is a setting file that only the super-user
// can write: "/etc/quorbis/system-integrity" under the file-system root, holding the granted
// allowances as one number (decimal, or hexadecimal with "0x"), white space around it allowed.
// A file that is missing, is not a regular file, is reached through a symbolic link, is not
// owned by uid 0, or may be written by its group or by others grants nothing: an allowance that
// anyone could give themselves would be no allowance.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qb::platform::integrity {

/// The allowance of internal use (development and test machines).
inline constexpr std::uint32_t kAllowanceInternalUse = 16;

/// Where the setting lives, as the system names it.
inline constexpr std::string_view kSystemIntegrityPath = "/etc/quorbis/system-integrity";

/// The contents of the small setting file at `systemPath` (under the file-system root), which
/// only the super-user may have written: nothing when it is missing; `permission_denied` when it
/// is a link, not a regular file, not uid 0's or writable by its group or others;
/// `invalid_argument` when it holds more than `maxBytes`.
Expected<std::optional<std::string>, std::error_code> readRootOwnedSetting(
    std::string_view systemPath, std::size_t maxBytes);

/// The number the file's contents hold, or nothing when they are not exactly one number that fits
/// 32 bits.
std::optional<std::uint32_t> parseAllowances(std::string_view contents);

/// The granted allowances; 0 when there is no file. An error when the file is there but cannot be
/// trusted (`permission_denied`) or read (`invalid_argument` for contents that are not a number).
Expected<std::uint32_t, std::error_code> grantedAllowances();

/// True when every bit of `allowance` is granted. Any error reads as not granted.
bool systemIntegrityAllows(std::uint32_t allowance);

}  // namespace qb::platform::integrity
