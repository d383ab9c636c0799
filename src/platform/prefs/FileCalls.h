// The system calls the preference files are read and written with, behind one table so that a test
// can make any one of them fail (EIO from fsync, ENOSPC from write, a short write, a refused
// rename) and check that the file on disk is still the old one or the new one, never a mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace qb::platform {

/// Thin wrappers over the calls of the same names. Each returns what the call returns and leaves
/// errno as the call left it; a fake sets errno itself and returns -1.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int renameat(int fromDirfd, const char* from, int toDirfd, const char* to);
  virtual int unlinkat(int dirfd, const char* path, int flags);
  virtual int fstatat(int dirfd, const char* path, struct stat* out, int flags);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int mkdirat(int dirfd, const char* path, mode_t mode);
};

/// The table in use: the one installed in the process context (a test's
/// `ScopedOverride<FileCalls>`), else the real calls.
FileCalls& fileCalls();

}  // namespace qb::platform
