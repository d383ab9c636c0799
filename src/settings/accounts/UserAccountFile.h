// The user's account file: its place in the home of the user a GUID names, and its reading.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/directory/UserDirectory.h"
#include "platform/fs/SafeFolder.h"

namespace qb::settings {

inline constexpr std::string_view kAccountsFileName = "com.zorvane.quorbis.plist";

/// The user the directory knows by `userGUID` (logged as the account records' lookup), or none.
std::optional<platform::UserRecord> userForGUID(std::string_view userGUID);
/// "<home>/.local/share/Quorbis/", or none for a home that is not an absolute path of plain names.
std::optional<std::string> accountsFolderPath(const platform::UserRecord& user);
/// The account folder, opened from the root without following links: the folders above the home
/// must be the system's, the home and what is below it the system's or the user's.
Expected<platform::fs::SafeFolder, std::error_code> openAccountsFolder(
    const platform::UserRecord& user, platform::fs::Missing missing);
/// The file's dictionary; none when there is no folder or file.
Expected<std::optional<plist::Dictionary>, std::error_code> readAccountsFile(
    const platform::UserRecord& user);

}  // namespace qb::settings
