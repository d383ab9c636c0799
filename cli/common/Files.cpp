#include "common/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qb::cli {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool writeAll(int fd, std::span<const std::uint8_t> bytes, std::string& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errnoText(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, Bytes& out, std::string& error) {
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errnoText(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
}

// The file a write to `path` lands in: a symbolic link is followed, so that replacing the file
// does not replace the link itself.
std::string resolveTarget(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) {
      return target.string();
    }
  }
  return path;
}

}  // namespace

std::string displayName(std::string_view path) {
  return path == "-" ? std::string("<stdin>") : std::string(path);
}

std::shared_ptr<const Bytes> readInput(std::string_view path, std::string& error) {
  auto bytes = std::make_shared<Bytes>();
  if (path == "-") {
    if (!readAll(STDIN_FILENO, *bytes, error)) {
      return nullptr;
    }
    return bytes;
  }
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errnoText(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      error = errnoText(EISDIR);
      return nullptr;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      bytes->reserve(static_cast<std::size_t>(st.st_size));
    }
  }
  const bool ok = readAll(fd, *bytes, error);
  ::close(fd);
  return ok ? bytes : nullptr;
}

bool writeOutput(std::string_view path, std::span<const std::uint8_t> bytes, std::string& error) {
  if (path == "-") {
    return writeAll(STDOUT_FILENO, bytes, error);
  }
  const std::string target = resolveTarget(std::string(path));
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  std::string temp =
      (dir / ("." + std::filesystem::path(target).filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errnoText(errno);
    return false;
  }
  // The permission bits of the file being replaced, or what a newly created file would get.
  mode_t mode = 0;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Only a privileged caller can give the file back to its owner; for anyone else the owner is
    // already the caller, or the attempt fails harmlessly.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) {
    error = errnoText(errno);
  }
  ok = ok && writeAll(fd, bytes, error);
  if (ok && ::fsync(fd) != 0) {
    error = errnoText(errno);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = errnoText(errno);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    error = errnoText(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is flushed too.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || ::fsync(dirFd) != 0) {
    error = errnoText(errno);
    ok = false;
  }
  if (dirFd >= 0) {
    ::close(dirFd);
  }
  return ok;
}

}  // namespace qb::cli
