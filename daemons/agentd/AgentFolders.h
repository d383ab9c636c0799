// The folders the agent writes files into, under the file-system root, each opened by descriptor
// without following links and checked (root-owned, not writable by others) on every use. Missing
// folders are created root-owned with mode 0755: what is in them is meant to be read by everyone,
// and changed only by the agent.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/fs/SafeFolder.h"

namespace qb::agentd {

// The statuses of the file requests; the same numbers as the agent's other statuses.
/// The caller may not do this.
inline constexpr std::int32_t kFileStatusNotPermitted = -54;
/// A name, path or value the request may not use, or a buffer that is not what it must be.
inline constexpr std::int32_t kFileStatusBadRequest = -50;
/// The file could not be written or removed (a folder on the way failed its check, a link was
/// planted, the disk refused); nothing outside the folder was touched.
inline constexpr std::int32_t kFileStatusFailed = -36;

/// "/var/db/Quorbis/Settings", the settings folder as the system names it.
inline constexpr std::string_view kSettingsFolderPath = "/var/db/Quorbis/Settings";
/// "/Library/Managed Preferences".
inline constexpr std::string_view kManagedPreferencesPath = "/Library/Managed Preferences";

/// The folder `systemPath` ("/var/db/Quorbis/Settings") under the file-system root, created when
/// missing.
Expected<platform::fs::SafeFolder, std::error_code> openAgentFolder(std::string_view systemPath);

}  // namespace qb::agentd
