/*
 * Opens files for the log code so that a link, a FIFO or a swapped file at the path is refused,
 * and sets modes and creates folders. The openers check the descriptor itself with fstat before
 * handing it out; secureOpen also compares it with what lstat saw beforehand. They return -1 with
 * errno set on failure, and the caller closes a returned descriptor.
 */
#include "platform/log/LogFiles.h"

#include "platform/base/SystemError.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::platform {
namespace {

// O_NONBLOCK keeps an open from hanging when a FIFO is swapped in for the file; it does nothing
// for regular files and is cleared once the descriptor is known to be one.
int clearNonBlocking(int fd) {
  const int current = ::fcntl(fd, F_GETFL);
  if (current < 0) return -1;
  return ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
}

int fail(int fd, int error) {
  // close may change errno, so the error is stored after it.
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  // Mode, link count and owner are compared too, so a chmod or a new hard link made between the
  // check and the open is also refused.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_uid == b.st_uid;
}

}  // namespace

int secureOpen(const char* path, int flags, uid_t owner, mode_t mode) {
  return detail::secureOpenWithHook(path, flags, owner, mode, {});
}

namespace detail {
int secureOpenWithHook(const char* path, int flags, uid_t owner, mode_t mode,
                       const std::function<void()>& betweenCheckAndOpen) {
  const bool create = (flags & O_CREAT) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // Truncation is held back until the opened file has been verified, so a file swapped in is never
  // emptied.
  int openFlags = flags & ~O_TRUNC;
  if (create) openFlags &= ~(O_CREAT | O_TRUNC | O_EXCL);
  openFlags |= O_CLOEXEC | O_NOFOLLOW;

  struct stat before {};
  if (::lstat(path, &before) != 0) {
    if (create && errno == ENOENT) {
      // Exclusive creation never follows a link and fails if someone else made the file first.
      return ::open(path, openFlags | O_CREAT | O_EXCL, mode);
    }
    return -1;
  }
  // The mode must be exactly 0600: 0640 is refused, and so is 0400.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || (before.st_mode & 07777) != 0600 ||
      before.st_uid != owner) {
    return fail(-1, EPERM);
  }

  // Runs in the gap between check and open, where a caller can swap the file to exercise the
  // comparison below.
  if (betweenCheckAndOpen) betweenCheckAndOpen();
  const int fd = ::open(path, openFlags | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(fd, errno);
  if (!sameFile(before, opened)) return fail(fd, EPERM);
  if (clearNonBlocking(fd) != 0) return fail(fd, errno);
  if (truncate && ::ftruncate(fd, 0) != 0) return fail(fd, errno);
  return fd;
}
}  // namespace detail

int openForAppendNoFollow(const char* path) {
  const int fd =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fd, errno);
  // A second link could be a file elsewhere that someone linked into the log folder.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(fd, EPERM);
  if (clearNonBlocking(fd) != 0) return fail(fd, errno);
  return fd;
}

void setModeAndOwner(int fd, mode_t mode, uid_t owner, gid_t group) {
  (void)::fchmod(fd, mode);
  (void)::fchown(fd, owner, group);
}

bool setModeNoFollow(const char* path, mode_t mode) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

std::optional<uid_t> regularFileOwner(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return std::nullopt;
  return st.st_uid;
}

Expected<void, std::error_code> makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return errnoFailure(ENOENT);
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b". Parts that
  // exist already are accepted.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return errnoFailure(errno);
    }
    if (slash == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file as well, so the final path is checked here. stat follows
  // links, so a link to a folder passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoFailure(errno);
  if (!S_ISDIR(st.st_mode)) return errnoFailure(ENOTDIR);
  return {};
}

}  // namespace qb::platform
