// The store folder's one-time set-up, callable on its own for tests.
#pragma once

#include <string>

namespace qb::paths {

inline constexpr const char* kStoreRoot = "/var/db/Quorbis";
inline constexpr const char* kSettingsDirectory = "/var/db/Quorbis/Settings";
inline constexpr const char* kStoreVaultLabel = "QuorbisPrivate";

/// Makes sure `realPath` (already resolved under the root) is a data vault labelled
/// "QuorbisPrivate": checks it when it exists and converts it when it is not one, creates it
/// (mode 0700) when missing. Logs as the store folder's set-up does; never fails.
void ensureStoreVault(const std::string& realPath);

}  // namespace qb::paths
