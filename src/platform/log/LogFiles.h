// File operations of the legacy log: the guarded open, and mode and owner changes that never
// follow a symbolic link planted where the log expects its file.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace qb::platform {

/// Opens `path` only when it is the file it claims to be. The truncate flag (and, with the
/// create flag, create and exclusive too) are set aside first. An existing path must be a regular
/// file, not a symbolic link, with exactly one link, permission bits exactly 0600 and owner
/// `owner`; the file actually opened must then have the same device, inode, mode, link count and
/// owner, so a file swapped in between the check and the open is refused. A missing path is
/// created exclusively with `mode` when the create flag is given. Truncates afterwards when asked.
/// Always close-on-exec. Returns the descriptor, or -1 with errno set.
int secureOpen(const char* path, int flags, uid_t owner, mode_t mode);

/// Opens the log file at `path` for appending, creating it with mode 0600 when missing. Refuses a
/// symbolic link, anything but a regular file, and a file with more than one link. Returns the
/// descriptor, or -1 with errno set.
int openForAppendNoFollow(const char* path);

/// Gives the open file `fd` the permission bits `mode`, then owner `owner` and group `group`
/// (`static_cast<gid_t>(-1)` keeps the group). Failures are ignored: only the super-user may
/// give a file away, and the log goes on without it.
void setModeAndOwner(int fd, mode_t mode, uid_t owner, gid_t group);

/// Gives the regular file at `path` the permission bits `mode`, without following a final
/// symbolic link. False when it is not a regular file or the change failed.
bool setModeNoFollow(const char* path, mode_t mode);

/// The owner of the regular file at `path`, or nothing when it cannot be examined, is a symbolic
/// link or is not a regular file.
std::optional<uid_t> regularFileOwner(const char* path);

/// Creates `path` and every missing parent with `mode`. On failure, the errno of the first
/// directory that could not be made (ENOTDIR when `path` is there but no directory).
Expected<void, std::error_code> makeDirectories(const std::string& path, mode_t mode);

namespace detail {
/// `secureOpen` that calls `betweenCheckAndOpen` after the path was examined and before it is
/// opened, so that a test can swap the file in that window.
int secureOpenWithHook(const char* path, int flags, uid_t owner, mode_t mode,
                       const std::function<void()>& betweenCheckAndOpen);
}  // namespace detail

}  // namespace qb::platform
