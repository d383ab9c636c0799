// The names behind the secure-settings layout, for the two sides that use them: the readers of
// the library and the agent, which writes and migrates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::securesettings {

/// The settings folder as the system names it, and the folder of the per-user folders in it.
inline constexpr std::string_view kSettingsFolder = "/var/db/Quorbis/Settings";
inline constexpr std::string_view kUserSettingsFolder = "User_Settings";

/// The cleaned GUID of the user `uid`: the user's folder's name in "User_Settings". None when the
/// directory cannot be asked or has no such user (logged), or when the GUID cleans to no plain
/// name.
std::optional<std::string> userFolderName(std::uint32_t uid);

/// The cleaned short name of `uid`: the legacy folder's name in the settings folder. None when
/// the user database has no such user or name, or when the name is no plain name or is
/// "User_Settings" itself.
std::optional<std::string> legacyFolderName(std::uint32_t uid);

}  // namespace qb::securesettings
