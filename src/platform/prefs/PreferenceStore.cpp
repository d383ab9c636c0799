#include "platform/prefs/PreferenceStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/prefs/FileCalls.h"

namespace qb::platform {
namespace {

using VoidResult = Expected<void, std::error_code>;

std::error_code lastError() { return {errno, std::system_category()}; }
Unexpected<std::error_code> failure(std::error_code code) { return Unexpected(code); }
Unexpected<std::error_code> failure(int code) {
  return Unexpected(std::error_code(code, std::system_category()));
}

struct SplitPath {
  std::string folder;
  std::string name;
};

// "a/b/c" -> "a/b" and "c"; "c" -> "." and "c"; "/c" -> "/" and "c".
SplitPath splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  if (slash == 0) {
    return {"/", path.substr(1)};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A name no one else picks: the caller creates it with O_EXCL and tries another one if it exists.
std::string temporaryName(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
                    static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 20);
  // splitmix64 finaliser, so neighbouring counters give unrelated names
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(x));
  return "." + name + "." + suffix + ".tmp";
}

VoidResult writeAll(FileCalls& calls, int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = calls.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(lastError());
    }
    if (n == 0) {
      return failure(EIO);  // a regular file that takes nothing would loop forever
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VoidResult writeInPlace(const std::string& path, std::span<const std::uint8_t> bytes) {
  FileCalls& calls = fileCalls();
  const int fd =
      calls.openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return failure(lastError());
  }
  VoidResult written = writeAll(calls, fd, bytes);
  const int closed = calls.close(fd);
  if (!written) {
    return written;
  }
  if (closed != 0) {
    return failure(lastError());
  }
  return {};
}

// Owns a descriptor of the file layer; closes it through the same table.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      fileCalls().close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports the result; a close error after writing means the data may be lost.
  int close() {
    const int rc = fileCalls().close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

VoidResult writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  FileCalls& calls = fileCalls();
  const SplitPath parts = splitPath(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return failure(EISDIR);
  }

  Descriptor folder(
      calls.openat(AT_FDCWD, parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.valid()) {
    return failure(lastError());
  }

  struct stat old {};
  const bool replacing =
      calls.fstatat(folder.get(), parts.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode);

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temporary = temporaryName(parts.name);
    fd = calls.openat(folder.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return failure(lastError());
    }
  }
  if (fd < 0) {
    return failure(EEXIST);
  }
  Descriptor file(fd);

  // From here on every failure removes the temporary file, so a failed write leaves only the old
  // file behind.
  auto abandon = [&](std::error_code code) -> VoidResult {
    if (file.valid()) {
      file.close();
    }
    calls.unlinkat(folder.get(), temporary.c_str(), 0);
    return failure(code);
  };

  if (replacing) {
    // Permissions first, before any byte is in the file.
    if (::geteuid() == 0 && calls.fchown(file.get(), old.st_uid, old.st_gid) != 0) {
      return abandon(lastError());
    }
    if (calls.fchmod(file.get(), old.st_mode & 0777) != 0) {
      return abandon(lastError());
    }
  }
  if (VoidResult written = writeAll(calls, file.get(), bytes); !written) {
    return abandon(written.error());
  }
  // A failed fsync is final: the kernel may already have dropped the dirty pages, and a retry can
  // report success for data that never reached the disk. So the old file stays.
  if (calls.fsync(file.get()) != 0) {
    return abandon(lastError());
  }
  if (file.close() != 0) {
    return abandon(lastError());
  }
  if (calls.renameat(folder.get(), temporary.c_str(), folder.get(), parts.name.c_str()) != 0) {
    return abandon(lastError());
  }
  // The new content is in place; without a flushed folder the rename itself may not survive a
  // crash, so the write is not reported as done.
  if (calls.fsync(folder.get()) != 0) {
    return failure(lastError());
  }
  return {};
}

// Gives a folder we just made its owner and its exact mode. Opened without following links, so a
// link planted in its place is refused instead of changed.
VoidResult settleFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  FileCalls& calls = fileCalls();
  Descriptor folder(
      calls.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder.valid()) {
    return failure(lastError());
  }
  if (calls.fchown(folder.get(), owner, group) != 0) {
    const int code = errno;
    if (::geteuid() == 0 || code != EPERM) {
      return failure(code);
    }
  }
  if (calls.fchmod(folder.get(), mode) != 0) {
    return failure(lastError());
  }
  return {};
}

VoidResult createOne(const std::string& path, mode_t mode, uid_t owner, gid_t group,
                     bool existingIsFine) {
  FileCalls& calls = fileCalls();
  if (calls.mkdirat(AT_FDCWD, path.c_str(), mode) != 0) {
    const int code = errno;
    if (code == EEXIST && existingIsFine) {
      struct stat st {};
      if (calls.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        return {};
      }
      return failure(ENOTDIR);
    }
    return failure(code);
  }
  return settleFolder(path, mode, owner, group);
}

}  // namespace

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> readFileContents(
    const std::string& path) {
  using Result = Expected<std::optional<std::vector<std::uint8_t>>, std::error_code>;
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; the type check refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Result(std::nullopt);
    }
    return failure(lastError());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::error_code code = lastError();
    ::close(fd);
    return failure(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::error_code code = lastError();
      ::close(fd);
      return failure(code);
    }
    if (n == 0) {
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return Result(std::optional<std::vector<std::uint8_t>>(std::move(bytes)));
}

Expected<void, std::error_code> writeFileContents(const std::string& path,
                                                  std::span<const std::uint8_t> bytes,
                                                  WriteMode mode) {
  if (path.empty()) {
    return failure(ENOENT);
  }
  return mode == WriteMode::Atomic ? writeAtomically(path, bytes) : writeInPlace(path, bytes);
}

Expected<void, std::error_code> createDirectory(const std::string& path, mode_t mode, uid_t owner,
                                                gid_t group, CreateParents parents) {
  if (path.empty()) {
    return failure(ENOENT);
  }
  if (parents == CreateParents::No) {
    return createOne(path, mode, owner, group, false);
  }
  // Each prefix that ends a component, from the top: "/a/b/c" gives "/a", "/a/b", "/a/b/c".
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') {
      continue;
    }
    if (path[end - 1] == '/') {
      continue;  // repeated or trailing slashes
    }
    if (VoidResult made = createOne(path.substr(0, end), mode, owner, group, true); !made) {
      return made;
    }
  }
  return {};
}

}  // namespace qb::platform
