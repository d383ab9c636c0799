// The hint flag files of the settings folder: files whose existence alone records a fact. The
// agent creates and removes them for its callers, and keeps ".profilesAreInstalled" in step with
// the profile store.
//
// A flag request names its file by the path the library's getters return
// ("/var/db/Quorbis/Settings/.cloudConfigHasActivationRecord"); only the flag files of the
// settings folder are accepted, by exact path. Nothing else a request holds ever becomes a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ProfileSource.h"

namespace qb::agentd {

inline constexpr std::string_view kProfilesInstalledFlag = ".profilesAreInstalled";

/// The file name of the flag file at `path`, when `path` is one of the accepted flag paths.
std::optional<std::string_view> hintFlagName(std::string_view path);

/// Creates the flag file at `path` (routine 18047). 0, or a non-zero status (logged).
std::int32_t setHintFlag(std::string_view path);
/// Removes the flag file at `path` (routine 18048); removing a missing flag succeeds.
std::int32_t clearHintFlag(std::string_view path);

/// Creates ".profilesAreInstalled" when the store holds a configuration profile and removes it
/// when it holds none (routine 18021).
std::int32_t updateProfilesFlagFile(ProfileSource& profiles);

}  // namespace qb::agentd
