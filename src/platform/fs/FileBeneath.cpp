/*
 * Reads a file of bounded size beneath a folder, letting the kernel confine the path through
 * openat2 and walking it by hand when that call is unavailable. Both routes yield one descriptor,
 * and the type and size checks and the read all go through it, so they concern the same file even
 * if its name changes meanwhile. A missing folder or file becomes an empty result, other failures
 * an error code.
 */
#include "platform/fs/FileBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/RootOwnedFile.h"
#include "platform/base/UniqueFd.h"

namespace qb::platform::fs {
namespace {

std::error_code errnoCode(int e) { return std::error_code(e, std::generic_category()); }

// Every component opened without following links; for kernels without openat2.
int openWithoutLinks(int folder, std::string_view relative) {
  UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current) return -1;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // "a/b" gives name "a" and leaves "b"; once nothing is left, the component just cut off is the
    // file itself.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    // Folders on the way serve only as starting points for the next openat, so O_PATH is enough;
    // O_NONBLOCK keeps a FIFO in the last place from blocking the open.
    const int flags = relative.empty() ? O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK
                                       : O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd next(::openat(current.get(), name.c_str(), flags));
    if (!next) return -1;
    current = std::move(next);
  }
  return current.release();
}

}  // namespace

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readFileBeneath(
    const std::string& folder, std::string_view relative, std::size_t maxBytes) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  UniqueFd base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    if (errno == ENOENT || errno == ENOTDIR) return Result();
    return Unexpected(errnoCode(errno));
  }
  const std::string path(relative);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, base.get(), path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = openWithoutLinks(base.get(), relative);
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Result();
    return Unexpected(errnoCode(errno));
  }
  UniqueFd file(static_cast<int>(fd));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Unexpected(errnoCode(errno));
  if (!S_ISREG(info.st_mode)) return Unexpected(errnoCode(EINVAL));
  // Refuses early on the reported size; the read gets the same limit because the file can grow
  // after fstat.
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return Unexpected(errnoCode(EFBIG));
  auto bytes = readBounded(file.get(), maxBytes);
  if (!bytes) return Unexpected(bytes.error());
  return Result(std::move(*bytes));
}

}  // namespace qb::platform::fs
