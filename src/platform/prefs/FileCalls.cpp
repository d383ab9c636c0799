/*
 * Forwards each file operation straight to the system call and hands back its result with errno
 * untouched, so callers do their own retries and error handling. The accessor at the end asks the
 * process context for the table and supplies a factory for the plain forwarding one.
 */
#include "platform/prefs/FileCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "platform/base/ProcessContext.h"

namespace qb::platform {

int FileCalls::openat(int dirfd, const char* path, int flags, mode_t mode) {
  // The leading :: selects the C library function; without it the name would find this member and
  // recurse.
  return ::openat(dirfd, path, flags, mode);
}
ssize_t FileCalls::write(int fd, const void* buffer, size_t size) {
  return ::write(fd, buffer, size);
}
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::close(int fd) { return ::close(fd); }
int FileCalls::renameat(int fromDirfd, const char* from, int toDirfd, const char* to) {
  return ::renameat(fromDirfd, from, toDirfd, to);
}
int FileCalls::unlinkat(int dirfd, const char* path, int flags) {
  return ::unlinkat(dirfd, path, flags);
}
int FileCalls::fstatat(int dirfd, const char* path, struct stat* out, int flags) {
  return ::fstatat(dirfd, path, out, flags);
}
int FileCalls::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileCalls::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileCalls::mkdirat(int dirfd, const char* path, mode_t mode) {
  return ::mkdirat(dirfd, path, mode);
}

FileCalls& fileCalls() {
  return ProcessContext::process().service<FileCalls>([] { return std::make_unique<FileCalls>(); });
}

}  // namespace qb::platform
