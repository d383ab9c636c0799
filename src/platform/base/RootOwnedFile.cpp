/*
 * Reads a whole file up to a size limit, and only when it is a regular file owned by root that
 * neither group nor others may write. Those checks run on the open descriptor, so they and the
 * read concern the same file even if the path is replaced meanwhile. A missing file gives an empty
 * optional, not an error.
 */
#include "platform/base/RootOwnedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/UniqueFd.h"

namespace qb::platform {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

Expected<std::vector<std::uint8_t>, std::error_code> readBounded(int fd, std::size_t maxBytes) {
  constexpr std::size_t kChunk = 16 * 1024;
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  while (true) {
    // One byte past the bound tells a file of exactly `maxBytes` from a longer one.
    if (bytes.size() - used == 0) {
      if (bytes.size() > maxBytes) break;
      // With a bound of 20000 the buffer grows to 16384 and then to 20001 bytes; if that last byte
      // is filled too, the loop ends and the result is file_too_large.
      bytes.resize(std::min(bytes.size() + kChunk, maxBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(lastError());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) return Unexpected(std::make_error_code(std::errc::file_too_large));
  bytes.resize(used);
  return bytes;
}

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readRootOwnedFile(
    const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which fstat then rejects.
  // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::vector<std::uint8_t>>();
    if (errno == ELOOP) return Unexpected(std::make_error_code(std::errc::permission_denied));
    return Unexpected(lastError());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Unexpected(lastError());
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Unexpected(std::make_error_code(std::errc::permission_denied));
  }
  auto bytes = readBounded(fd.get(), maxBytes);
  if (!bytes) return Unexpected(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace qb::platform
