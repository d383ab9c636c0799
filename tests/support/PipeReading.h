// Reading what a helper process a test started writes to a pipe, until it says something.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qb::testing {

/// Reads from `fd` until the text read holds `marker`, the writer closes its end, or `timeout`
/// passes; everything read so far.
std::string readPipeUntil(int fd, std::string_view marker, std::chrono::milliseconds timeout);

}  // namespace qb::testing
