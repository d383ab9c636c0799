/// \file Folders under the file-system root that a privileged program writes into, for plug-ins
/// and commands that write the machine's own configuration files.
///
/// A folder is reached one component at a time from the root without following links, and each
/// folder on the way must belong to the super-user (or to the process's own user, for a sandbox
/// run without privilege) and be writable by no one else. Files are named by one plain component
/// inside their folder, replaced atomically (readers see the old content or the new), and never
/// written, read or removed through a link.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/Export.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::files {

class QB_EXPORT RootFolder {
 public:
  /// The folder `relative` ("etc/dconf/db", components separated by "/") under the file-system
  /// root. With `create`, missing folders are made with `mode`. A link on the way is ELOOP, a
  /// folder that fails the ownership check EPERM, a component that is not a plain name EINVAL, a
  /// missing folder (without `create`) ENOENT.
  static Expected<RootFolder, std::error_code> open(std::string_view relative, bool create,
                                                    mode_t mode = 0755);
  /// The folder `relative` beneath this one, as `open`.
  Expected<RootFolder, std::error_code> openFolder(std::string_view relative, bool create,
                                                   mode_t mode = 0755) const;

  /// Replaces (or creates) the file `name` with `bytes`, given `mode`.
  Expected<void, std::error_code> writeFile(std::string_view name,
                                            std::span<const std::uint8_t> bytes, mode_t mode) const;
  Expected<void, std::error_code> writeFile(std::string_view name, std::string_view text,
                                            mode_t mode) const;
  /// The content of the regular file `name`, nullopt when there is none; larger than `maxBytes`
  /// is EFBIG.
  Expected<std::optional<std::string>, std::error_code> readFile(std::string_view name,
                                                                 std::size_t maxBytes) const;
  /// Removes the file `name`; true when something was removed.
  Expected<bool, std::error_code> removeFile(std::string_view name) const;
  /// The names of the regular files in the folder, sorted.
  Expected<std::vector<std::string>, std::error_code> regularFiles() const;
  /// Removes the folder `name` when it is empty; true when removed.
  Expected<bool, std::error_code> removeEmptyFolder(std::string_view name) const;
  /// The folder's path under the root, for messages.
  const std::string& path() const { return path_; }
  /// The descriptor the folder is held by: a program started with it kept reaches the folder as
  /// "/proc/self/fd/<descriptor>", whatever happens to the names on the way.
  int descriptor() const;

  RootFolder(RootFolder&&) noexcept;
  RootFolder& operator=(RootFolder&&) noexcept;
  ~RootFolder();

 private:
  struct Held;
  RootFolder(std::unique_ptr<Held> held, std::string path);
  std::unique_ptr<Held> held_;
  std::string path_;
};

/// One path component: not empty, not "." or "..", no "/" and no NUL, at most 255 bytes.
QB_EXPORT bool isPlainFileName(std::string_view name);

}  // namespace qb::files
