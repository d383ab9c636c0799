// quorbis-profiles: the administrator's command for configuration profiles.
#pragma once

#include <span>
#include <string_view>

namespace qb::profiles {

/// Runs the program on its arguments (without the program name); returns the exit status.
int run(std::span<const std::string_view> args);

}  // namespace qb::profiles
