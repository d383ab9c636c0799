// Reading a file that must lie inside a folder given from outside (an application folder): the
// path beneath it may not climb out, by "..", by an absolute link or by a link that points
// elsewhere.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::platform::fs {

/// The content of the regular file `relative` beneath `folder`: nothing when there is no such
/// file. Links that stay inside the folder are followed (with openat2 and RESOLVE_BENEATH); where
/// the kernel lacks openat2, no link is followed at all. A path that leaves the folder is
/// `EXDEV` (or `ELOOP`), something other than a regular file `EINVAL`, more than `maxBytes`
/// `EFBIG`.
Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readFileBeneath(
    const std::string& folder, std::string_view relative, std::size_t maxBytes);

}  // namespace qb::platform::fs
