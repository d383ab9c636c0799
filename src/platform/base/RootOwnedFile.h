// Settings that only the super-user may give: small files under the file-system root that count
// only when nobody else could have written them.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform {

/// Everything left to read from `fd`, up to `maxBytes`: `file_too_large` when there is more.
Expected<std::vector<std::uint8_t>, std::error_code> readBounded(int fd, std::size_t maxBytes);

/// The content of the file at `path` (already under the root): nothing when there is none; an
/// error when it is there but cannot count as a setting of the super-user's: `permission_denied`
/// for a symbolic link, something other than a regular file, a file not owned by uid 0 or one its
/// group or others may write; `file_too_large` beyond `maxBytes`; the read's own error otherwise.
Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readRootOwnedFile(
    const std::string& path, std::size_t maxBytes);

}  // namespace qb::platform
