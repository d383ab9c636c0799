// Folders a privileged service writes into, held open by descriptor so that a name swapped for a
// symbolic link (by anyone who could write to a folder on the way) cannot steer a write elsewhere.
//
// A `SafeFolder` was reached one component at a time from the file-system root, each component
// opened beneath the folder before it without following links (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW), and each folder was
// checked: owned by the super-user (or by the process's own user, for a sandbox run without
// privilege), and writable neither by others nor by a group other than the super-user's. Files
// are created and replaced inside the folder by name, never by path: a name is one plain
// component. Renames and removals act on the name itself, never on what a link there points to.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace qb::platform::fs {

/// One path component: not empty, not "." or "..", no "/" and no NUL, at most 255 bytes.
bool isPlainName(std::string_view name);

enum class Missing { Fail, Create };

/// How components are opened. The default opens them with openat2 where the kernel has it, else
/// with openat and O_NOFOLLOW. A test installs `ScopedOverride<const ComponentOpening>` with
/// `forceOpenat` set so that the older kernels' path runs on kernels that have openat2 too.
struct ComponentOpening {
  bool forceOpenat = false;
};

/// A user who may own the folders and files of a `SafeFolder` opened for them (a home folder and
/// what is in it), and who is given what is made there.
struct FolderOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

class SafeFolder {
 public:
  /// The folder at `path`, the trusted starting point (the file-system root). The path itself is
  /// configuration, so links in it are followed; the folder it names is checked like any other.
  static Expected<SafeFolder, std::error_code> openTrusted(const std::string& path);

  /// The folder `relative` ("var/db/Quorbis/Settings", components separated by "/") beneath
  /// this one. With `Missing::Create`, missing folders are made with exactly `mode`. A link on the
  /// way is ELOOP, a component that is not a folder ENOTDIR, a folder that fails the ownership
  /// check EPERM, a component that is not a plain name EINVAL.
  Expected<SafeFolder, std::error_code> openFolder(std::string_view relative, Missing missing,
                                                   mode_t mode = 0755) const;

  /// As `openFolder`, for folders that belong to `owner`: each component may also be owned by
  /// `owner` (still writable by no one else), folders made on the way are given to `owner`, and
  /// the folder returned keeps trusting `owner` and gives what it makes to `owner`. Only the
  /// super-user can give files away; for anyone else a refused change of owner leaves them the
  /// caller's.
  Expected<SafeFolder, std::error_code> openFolderFor(const FolderOwner& owner,
                                                      std::string_view relative, Missing missing,
                                                      mode_t mode) const;

  /// Replaces (or creates) the file `name` with `bytes`: a temporary file made with O_EXCL in
  /// this folder, given `mode`, written, flushed, renamed over `name`; then the folder is
  /// flushed. Readers see the old content or the new. On failure the temporary file is removed.
  /// With `group`, the file is given that group before it gets its mode (a file that a group
  /// reads, such as the shadow file, keeps its group across the rewrite).
  Expected<void, std::error_code> writeFileAtomically(std::string_view name,
                                                      std::span<const std::uint8_t> bytes,
                                                      mode_t mode,
                                                      std::optional<gid_t> group = {}) const;

  /// Creates the empty file `name` with `mode` when it is not there. True when it was created,
  /// false when a regular file of that name already existed; anything else there (a link, a
  /// folder) is an error (ELOOP, EISDIR...).
  Expected<bool, std::error_code> createEmptyFile(std::string_view name, mode_t mode) const;

  /// Removes the file (or link) `name`. True when something was removed, false when nothing was
  /// there. A folder of that name is EISDIR.
  Expected<bool, std::error_code> removeFile(std::string_view name) const;

  /// True when `name` is a regular file (not followed when it is a link).
  Expected<bool, std::error_code> hasFile(std::string_view name) const;

  /// The content of the regular file `name`; nullopt when there is none. Larger than `maxBytes`
  /// is EFBIG; a link is ELOOP.
  Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readFile(
      std::string_view name, std::size_t maxBytes) const;

  /// As `readFile`, for a file others must not have been able to change: it must also pass the
  /// folders' check (owned by the super-user or this process's user, writable by no one else),
  /// else EPERM.
  Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readProtectedFile(
      std::string_view name, std::size_t maxBytes) const;

  /// Moves the folder `name` into `to` as `toName`, in one rename: it is wholly in one place or
  /// the other. A link under `name` is ELOOP (never moved, never followed), anything else that is
  /// not a folder ENOTDIR, a missing one ENOENT, and an entry already under `toName` EEXIST (it
  /// is not replaced).
  Expected<void, std::error_code> moveFolder(std::string_view name, const SafeFolder& to,
                                             std::string_view toName) const;

  /// The names of the regular files in this folder, sorted.
  Expected<std::vector<std::string>, std::error_code> regularFiles() const;
  /// The names of the folders in this folder (links to folders left out), sorted.
  Expected<std::vector<std::string>, std::error_code> subfolders() const;

  /// Removes the folder `name` when it is empty. True when removed; false when absent or not
  /// empty.
  Expected<bool, std::error_code> removeEmptyFolder(std::string_view name) const;

  int descriptor() const { return fd_.get(); }

 private:
  explicit SafeFolder(int fd, std::optional<FolderOwner> owner = std::nullopt)
      : fd_(fd), owner_(owner) {}
  Expected<SafeFolder, std::error_code> openChecked(std::string_view relative, Missing missing,
                                                    mode_t mode,
                                                    std::optional<FolderOwner> owner) const;
  Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readChecked(
      std::string_view name, std::size_t maxBytes, bool protectedOnly) const;
  Expected<std::vector<std::string>, std::error_code> entriesOfType(mode_t type) const;
  UniqueFd fd_;
  std::optional<FolderOwner> owner_;
};

}  // namespace qb::platform::fs
