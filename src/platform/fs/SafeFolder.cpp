/*
 * Walks, creates, reads, replaces, lists and moves entries relative to an open folder descriptor.
 * Walks start at openTrusted and go on through openChecked, which opens, and if asked creates, one
 * component at a time and checks its owner and mode before stepping into it. The optional owner
 * travels with each folder reached: it widens the ownership check and receives what is made there.
 * File operations take a single plain name and resolve it against the held descriptor, so renaming
 * a parent folder does not redirect them. System errors come back as errno values, while some
 * expected outcomes, such as a missing file, are ordinary results.
 */
#include "platform/fs/SafeFolder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/base/ProcessContext.h"
#include "platform/base/UniqueFd.h"

namespace qb::platform::fs {
namespace {

using VoidResult = Expected<void, std::error_code>;

std::error_code errnoCode(int code) { return {code, std::system_category()}; }
Unexpected<std::error_code> failure(int code) { return Unexpected(errnoCode(code)); }

// Whether openat2 is known to be missing (old kernel, or a seccomp filter that refuses it).
std::atomic<bool> gNoOpenat2{false};

// Whether a test asked for the openat path on a kernel that has openat2.
bool openatForced() {
  const ComponentOpening* opening = ProcessContext::process().installed<const ComponentOpening>();
  return opening != nullptr && opening->forceOpenat;
}

// Opens the single component `name` beneath `dirfd` without following a link.
int openBeneath(int dirfd, const char* name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!gNoOpenat2.load(std::memory_order_relaxed) && !openatForced()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 rejects a non-zero mode with EINVAL unless a file may be created, whereas openat
    // ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN means the kernel could not rule out a concurrent rename during the lookup, so the
      // same call is simply repeated.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      if (errno == EPERM) {
        // EPERM from openat2 can be a seccomp refusal; only give up on openat2 when the plain
        // call would not be refused as well.
        break;
      }
      // Only ENOSYS is remembered for the whole process; after EPERM the next call tries openat2
      // again. Relaxed order is enough because the flag guards no other data, and a stale read
      // costs one more failed call.
      gNoOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  int fd;
  do {
    // O_NOFOLLOW covers just the last component of a path, which is enough here because callers
    // pass a single component or ".".
    fd = ::openat(dirfd, name, flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder we may trust: owned by the super-user, by us or by the user it was opened for, and no
// one else may change what it holds.
bool ownedBySafeHands(const struct stat& st, const std::optional<FolderOwner>& owner = std::nullopt) {
  // For owner uid 1000, a folder of uid 1000 with mode 0755 passes. Mode 0775 passes only with
  // group 0, and 0777 fails whoever owns it; the sticky bit makes no difference.
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(owner && st.st_uid == owner->uid)) {
    return false;
  }
  if (st.st_mode & S_IWOTH) return false;
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
  return true;
}

// Returns 0 or an errno value, so callers can test it directly. It examines the open descriptor,
// not a name, so the folder checked is the one used afterwards.
int checkFolder(int fd, const std::optional<FolderOwner>& owner = std::nullopt) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (!ownedBySafeHands(st, owner)) return EPERM;
  return 0;
}

// Gives what was just made to the user it is for. Only the super-user can give files away; anyone
// else keeps them, as a process writing into its own user's folders would.
int giveTo(int fd, const std::optional<FolderOwner>& owner) {
  if (!owner) return 0;
  if (::fchown(fd, owner->uid, owner->gid) == 0) return 0;
  // A refusal is ignored only for an unprivileged process; for the super-user EPERM is a real
  // failure and is reported.
  if (errno == EPERM && ::geteuid() != 0) return 0;
  return errno;
}

// Mixes a counter, the process id and the clock into 16 hex digits. The name is merely unlikely to
// be taken: the caller must still create it with O_EXCL and retry on EEXIST.
std::string temporaryName(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t x = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
                    static_cast<std::uint64_t>(now.tv_nsec);
  // Each of these steps is reversible on 64 bits, so different inputs keep giving different
  // suffixes.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(x));
  // Short enough for any plain name: the temporary name must itself be a valid component.
  std::string base(name.substr(0, 200));
  // At most 1 + 200 + 1 + 16 + 4 = 222 bytes, below the 255 that isPlainName allows.
  return "." + base + "." + suffix + ".tmp";
}

// write may accept only part of the data: if 4096 of 10000 bytes go out, the next call starts at
// offset 4096 with 5904 left. An empty span succeeds without a call.
VoidResult writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return failure(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// A NUL has to be refused because names reach the kernel through c_str(): "a\0b" would silently
// act on "a".
bool isPlainName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Expected<SafeFolder, std::error_code> SafeFolder::openTrusted(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  UniqueFd owned(fd);
  if (const int bad = checkFolder(fd)) return failure(bad);
  // No owner is attached here, so folders of another user are accepted only after openFolderFor
  // names that user.
  return SafeFolder(owned.release());
}

Expected<SafeFolder, std::error_code> SafeFolder::openFolder(std::string_view relative,
                                                             Missing missing, mode_t mode) const {
  return openChecked(relative, missing, mode, owner_);
}

Expected<SafeFolder, std::error_code> SafeFolder::openFolderFor(const FolderOwner& owner,
                                                                std::string_view relative,
                                                                Missing missing,
                                                                mode_t mode) const {
  return openChecked(relative, missing, mode, owner);
}

// On failure, folders already created on the way stay in place. Empty components are skipped, so
// "/var" is taken relative to this folder just like "var", and an empty path gives this folder
// again, though with the `owner` passed in.
Expected<SafeFolder, std::error_code> SafeFolder::openChecked(
    std::string_view relative, Missing missing, mode_t mode,
    std::optional<FolderOwner> owner) const {
  // Start from a duplicate so the result owns its own descriptor even for an empty path.
  const int start = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (start < 0) return failure(errno);
  UniqueFd current(start);
  std::size_t pos = 0;
  while (pos < relative.size()) {
    // For "var//db/" the names are "var", "" and "db", with pos moving 0, 4, 5, 8. A last
    // component without a slash ends at size(), which puts pos past the end and stops the loop.
    std::size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string name(relative.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty()) continue;  // "a//b" and a trailing slash
    if (!isPlainName(name)) return failure(EINVAL);
    bool created = false;
    if (missing == Missing::Create) {
      // Creating first and accepting EEXIST leaves no gap between a look and a mkdir. Whatever
      // already has the name is judged by the open and the check below.
      if (::mkdirat(current.get(), name.c_str(), mode) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return failure(errno);
      }
    }
    const int next = openBeneath(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (next < 0) return failure(errno);
    UniqueFd opened(next);
    // The umask narrowed what mkdirat made; give the folder exactly the mode asked for.
    if (created && ::fchmod(opened.get(), mode) != 0) return failure(errno);
    if (created) {
      if (const int bad = giveTo(opened.get(), owner)) return failure(bad);
    }
    // Must follow fchmod and giveTo, since new folders are checked too, in their final state: one
    // made with mode 0775 and given to group 1000 is refused with EPERM.
    if (const int bad = checkFolder(opened.get(), owner)) return failure(bad);
    current = std::move(opened);
  }
  return SafeFolder(current.release(), owner);
}

Expected<void, std::error_code> SafeFolder::writeFileAtomically(std::string_view name,
                                                                std::span<const std::uint8_t> bytes,
                                                                mode_t mode,
                                                                std::optional<gid_t> group) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  std::string temporary;
  UniqueFd file;
  // Only a name collision is worth another attempt; other errors return at once, and 16 collisions
  // end in EEXIST.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = temporaryName(name);
    const int fd = openBeneath(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      file.reset(fd);
    } else if (errno != EEXIST) {
      return failure(errno);
    }
  }
  if (!file) return failure(EEXIST);
  // Takes the code by value, so the caller's errno is saved before the close and the unlink can
  // overwrite it.
  auto discard = [&](int code) {
    file.reset();
    ::unlinkat(fd_.get(), temporary.c_str(), 0);
    return failure(code);
  };
  if (group && ::fchown(file.get(), static_cast<uid_t>(-1), *group) != 0) return discard(errno);
  // The mode passed at creation was narrowed by the umask: 0664 under umask 022 gives 0644 until
  // this call.
  if (::fchmod(file.get(), mode) != 0) return discard(errno);
  if (const int bad = giveTo(file.get(), owner_)) return discard(bad);
  if (auto written = writeAll(file.get(), bytes); !written) return discard(written.error().value());
  // The content has to reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (::fsync(file.get()) != 0) return discard(errno);
  // release() gives up ownership so that close is called once and its error, which may report a
  // failed write, is seen before the old file is replaced.
  if (::close(file.release()) != 0) return discard(errno);
  if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), target.c_str()) != 0) {
    return discard(errno);
  }
  // The rename is durable only once the folder is on disk too.
  if (::fsync(fd_.get()) != 0) return failure(errno);
  return {};
}

Expected<bool, std::error_code> SafeFolder::createEmptyFile(std::string_view name,
                                                            mode_t mode) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  // O_EXCL makes the kernel decide who creates the file, so of two concurrent callers only one
  // gets true.
  const int fd = openBeneath(fd_.get(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd >= 0) {
    UniqueFd file(fd);
    if (::fchmod(fd, mode) != 0) return failure(errno);
    if (const int bad = giveTo(fd, owner_)) return failure(bad);
    if (::fsync(fd_.get()) != 0) return failure(errno);
    return true;
  }
  if (errno != EEXIST) return failure(errno);
  auto present = hasFile(name);
  if (!present) return Unexpected(present.error());
  if (*present) return false;
  // The name is taken by something other than a regular file; this second look only picks the
  // error code. A FIFO, for example, gives EEXIST, and an entry that has vanished meanwhile gives
  // ENOENT.
  struct stat st {};
  if (::fstatat(fd_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  return failure(S_ISDIR(st.st_mode) ? EISDIR : (S_ISLNK(st.st_mode) ? ELOOP : EEXIST));
}

Expected<bool, std::error_code> SafeFolder::removeFile(std::string_view name) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  // Once the entry is gone the answer is true; the result of the folder flush does not change it.
  if (::unlinkat(fd_.get(), target.c_str(), 0) == 0) {
    ::fsync(fd_.get());
    return true;
  }
  if (errno == ENOENT) return false;
  return failure(errno);
}

Expected<bool, std::error_code> SafeFolder::hasFile(std::string_view name) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  struct stat st {};
  if (::fstatat(fd_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return failure(errno);
  }
  // A link or a folder gives false, not an error, so false does not mean that the name is free.
  return S_ISREG(st.st_mode);
}

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> SafeFolder::readFile(
    std::string_view name, std::size_t maxBytes) const {
  return readChecked(name, maxBytes, false);
}

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> SafeFolder::readProtectedFile(
    std::string_view name, std::size_t maxBytes) const {
  return readChecked(name, maxBytes, true);
}

Expected<std::optional<std::vector<std::uint8_t>>, std::error_code> SafeFolder::readChecked(
    std::string_view name, std::size_t maxBytes, bool protectedOnly) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
  const int fd = openBeneath(fd_.get(), target.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return failure(errno);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Also accepts files of the user this folder was opened for, as the folder check does.
  if (protectedOnly && !ownedBySafeHands(st, owner_)) return failure(EPERM);
  // Turns away an oversized file before memory is reserved for it.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return failure(EFBIG);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    // The file can grow after fstat, so the limit is applied again before each append. With
    // maxBytes 20000, a first chunk of 16384 fits and a second full one would make 32768, which is
    // EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return failure(EFBIG);
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

Expected<std::vector<std::string>, std::error_code> SafeFolder::regularFiles() const {
  return entriesOfType(S_IFREG);
}

Expected<std::vector<std::string>, std::error_code> SafeFolder::subfolders() const {
  return entriesOfType(S_IFDIR);
}

Expected<std::vector<std::string>, std::error_code> SafeFolder::entriesOfType(mode_t type) const {
  // Opens the folder anew because the directory stream takes over its descriptor and moves its
  // read position; a duplicate of fd_ would share that position, and a later listing could start
  // at the end.
  const int fd = openBeneath(fd_.get(), ".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return failure(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // When fdopendir fails the descriptor is still ours to close, and errno is saved first because
    // close may change it.
    const int code = errno;
    ::close(fd);
    return failure(code);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    struct stat st {};
    // Asks for the type by name because d_type may be unknown on some file systems. An entry
    // removed since readdir fails here and is left out without failing the listing.
    if (::fstatat(fd_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_mode & S_IFMT) == type) {
      names.emplace_back(entryName);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Expected<bool, std::error_code> SafeFolder::removeEmptyFolder(std::string_view name) const {
  if (!isPlainName(name)) return failure(EINVAL);
  const std::string target(name);
  if (::unlinkat(fd_.get(), target.c_str(), AT_REMOVEDIR) == 0) return true;
  // The kernel tests for emptiness and removes in one step, and may report a folder with content
  // as either ENOTEMPTY or EEXIST.
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
  return failure(errno);
}

Expected<void, std::error_code> SafeFolder::moveFolder(std::string_view name, const SafeFolder& to,
                                                       std::string_view toName) const {
  if (!isPlainName(name) || !isPlainName(toName)) return failure(EINVAL);
  const std::string from(name);
  const std::string target(toName);
  struct stat st {};
  // renameat2 would move an entry of any type, so the type is looked up first to refuse links and
  // files with their own codes.
  if (::fstatat(fd_.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  if (S_ISLNK(st.st_mode)) return failure(ELOOP);
  if (!S_ISDIR(st.st_mode)) return failure(ENOTDIR);
  // The rename acts on the entry itself: had a link been swapped in since the check, the link
  // would move, and nothing it points to would be touched.
  if (::renameat2(fd_.get(), from.c_str(), to.fd_.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
    return failure(errno);
  }
  ::fsync(to.fd_.get());
  ::fsync(fd_.get());
  // The move has already happened, so the results of the two flushes do not affect the answer.
  return {};
}

}  // namespace qb::platform::fs
