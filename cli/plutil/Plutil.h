// quorbis-plutil: check, print and convert property lists.
#pragma once

#include <span>
#include <string_view>

namespace qb::plutil {

/// Runs the program on its arguments (without the program name); returns the exit status.
int run(std::span<const std::string_view> args);

}  // namespace qb::plutil
