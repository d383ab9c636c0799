// The managed login-window settings: what the login window does for users at their next login or
// logout (create a mobile account, launch a task on logout...). They are kept in one property-list
// file of the settings folder, "ManagedLoginWindow.plist", a dictionary of sections:
//
//   { "ZEVLaunchOnUserLogout": { "<user>": "1", ... },
//     "mobileAccountActions": { "<user>": { "create": true, "homeVolName": ..., ... }, ... } }
//
// A request names a section (`key`) and either one entry of it (`second`, set to the text `third`,
// or removed when `third` is empty) or a dictionary whose entries replace the section's entries of
// the same names (an empty dictionary removes the section). Empty sections are dropped, and the
// file is removed when no section is left.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::agentd {

inline constexpr std::string_view kLoginWindowSettingsFile = "ManagedLoginWindow.plist";

/// Applies one request (routine 18035). `settingsBytes` is a dictionary in any property-list form,
/// or empty. 0, or a non-zero status (logged); on failure the file is left as it was.
std::int32_t updateManagedLoginWindowSettings(std::string_view key, std::string_view second,
                                              std::string_view third,
                                              std::span<const std::uint8_t> settingsBytes);

/// The settings as they are on disk (an empty dictionary when there are none or the file cannot be
/// read).
plist::Dictionary readManagedLoginWindowSettings();

}  // namespace qb::agentd
