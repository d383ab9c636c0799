// The preference store: property-list files at the paths the system names. This layer only moves
// bytes; what goes into the files and where is decided above it. Paths given here are real paths,
// already resolved under the file-system root.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform {

/// The whole content of a regular file; nullopt when there is no file at `path` (or a component
/// of it is missing). A folder, a FIFO or a device at `path` is an error, not an empty file.
Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readFileContents(
    const std::string& path);

enum class WriteMode {
  /// Truncate and overwrite the file where it is. A crash midway leaves a partial file.
  InPlace,
  /// Write a temporary file created exclusively in the same folder, flush it to disk, rename it
  /// over `path` and flush the folder. Readers see the old content or the new, never a mix. A
  /// failed flush is final: nothing is renamed, the old file stays and the temporary file is
  /// removed. A file being replaced keeps its permission bits (and, for the super-user, its
  /// owner), so rewriting someone's file does not change who may read it.
  Atomic,
};

/// Writes `bytes` to `path`. New files get 0666 less the umask.
Expected<void, std::error_code> writeFileContents(const std::string& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  WriteMode mode);

enum class CreateParents { No, Yes };

/// Creates the folder `path` with exactly `mode` (the umask does not narrow it), owned by `owner`
/// and `group`; with `CreateParents::Yes` also each missing folder above it, alike. Folders that
/// exist are left as they are. Only the super-user can give a folder away: for anyone else a
/// refused change of owner is not an error and the folder stays the caller's. Fails with EEXIST
/// when `path` exists and parents were not asked for.
Expected<void, std::error_code> createDirectory(const std::string& path, mode_t mode, uid_t owner,
                                                gid_t group, CreateParents parents);

}  // namespace qb::platform
