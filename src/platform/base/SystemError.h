// How the platform's narrow interfaces report a failed system call: the errno value in the system
// category, so that a caller compares it with std::errc and prints its message().
#pragma once

#include <quorbis/foundation/Expected.h>

#include <system_error>

namespace qb::platform {

inline std::error_code errnoCode(int value) { return {value, std::system_category()}; }

inline Unexpected<std::error_code> errnoFailure(int value) { return Unexpected(errnoCode(value)); }

}  // namespace qb::platform
