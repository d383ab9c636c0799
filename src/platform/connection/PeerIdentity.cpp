#include "platform/connection/PeerIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/SystemError.h"

// Older C library headers lack these; the kernels we run on have them.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace qb::platform::connection {
namespace {

constexpr std::string_view kRegistryFolder = "/etc/quorbis/entitlements.d";
constexpr std::string_view kProgramKey = "Program";
constexpr std::string_view kEntitlementsKey = "Entitlements";
// A registry entry is a small file; anything larger is not one of ours.
constexpr off_t kMaxEntryBytes = 1 << 20;
constexpr std::size_t kMaxEntries = 4096;

// Root's own and closed to everyone else: nobody but root can have put it there or changed it.
bool trustedByRoot(const struct stat& st) {
  if (st.st_uid != 0) {
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return false;
  }
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

// The registry folder, opened one component at a time below the file-system root without
// following links, every component root's own and closed to others.
UniqueFd openRegistryFolder() {
  UniqueFd folder(::open(fileSystemRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    return {};
  }
  std::string_view rest = kRegistryFolder.substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    UniqueFd next(
        ::openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!next || ::fstat(next.get(), &st) != 0 || !trustedByRoot(st)) {
      return {};
    }
    folder = std::move(next);
  }
  // O_PATH descriptors cannot be listed: open the last component for reading.
  return UniqueFd(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<plist::Dictionary> readEntry(int folder, const char* name) {
  UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trustedByRoot(st) ||
      st.st_size > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  auto value = plist::read(bytes);
  if (!value || !value->isDictionary()) {
    return std::nullopt;
  }
  return std::move(*value->asDictionary());
}

}  // namespace

PeerIdentity identifyPeer(int socket) {
  PeerIdentity peer;
  auto failed = [&peer](int error) -> PeerIdentity {
    peer.pidfd.reset();
    peer.error = errnoCode(error != 0 ? error : EIO);
    return std::move(peer);
  };
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return failed(errno);
  }
  if (length != sizeof(cred) || cred.pid <= 0) {
    return failed(ESRCH);
  }
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  // The kernel's own pidfd of the peer, where it has one, names the very process that connected.
  int pidfd = -1;
  length = sizeof(pidfd);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 &&
      length == sizeof(pidfd) && pidfd >= 0) {
    peer.pidfd.reset(pidfd);
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  } else {
    // Without it, a pidfd taken now could name a newcomer that got the pid after the peer exited;
    // the peer's end of the socket closes when it exits, so a socket still open afterwards says
    // the pidfd is the peer's.
    peer.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
    if (!peer.pidfd) {
      return failed(errno);
    }
    pollfd entry{socket, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) != 0) {
      return failed(ESRCH);
    }
  }
  if (!peerIsRunning(peer)) {
    return failed(ESRCH);
  }
  return peer;
}

bool peerIsRunning(const PeerIdentity& peer) {
  if (!peer.pidfd) {
    return false;
  }
  // A pidfd becomes readable when its process exits.
  pollfd entry{peer.pidfd.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

std::string entitlementRegistryFolder() { return underRoot(kRegistryFolder); }

plist::Dictionary entitlementsOfPeer(const PeerIdentity& peer) {
  if (peer.error || !peerIsRunning(peer)) {
    return {};
  }
  // The file the process runs, whatever its path says now: the link of /proc opens the very file.
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  UniqueFd program(::open(link.c_str(), O_PATH | O_CLOEXEC));
  struct stat running;
  if (!program || ::fstat(program.get(), &running) != 0 || !S_ISREG(running.st_mode)) {
    return {};
  }
  // Only now is the pid known to have been the peer's while we looked.
  if (!peerIsRunning(peer)) {
    return {};
  }
  // A program that someone other than root may rewrite cannot vouch for what it runs.
  if (!trustedByRoot(running)) {
    return {};
  }
  UniqueFd folder = openRegistryFolder();
  if (!folder) {
    return {};
  }
  DIR* listing = ::fdopendir(folder.release());
  if (listing == nullptr) {
    return {};
  }
  plist::Dictionary granted;
  std::size_t seen = 0;
  while (dirent* item = ::readdir(listing)) {
    std::string_view name(item->d_name);
    if (name.size() < 7 || !name.ends_with(".plist") || name.front() == '.') {
      continue;
    }
    if (++seen > kMaxEntries) {
      break;
    }
    auto entry = readEntry(::dirfd(listing), item->d_name);
    if (!entry) {
      continue;
    }
    const std::string* path = entry->getString(kProgramKey);
    const plist::Dictionary* entitlements = entry->getDictionary(kEntitlementsKey);
    struct stat registered;
    if (path == nullptr || entitlements == nullptr || path->empty() || path->front() != '/' ||
        ::stat(path->c_str(), &registered) != 0) {
      continue;
    }
    if (registered.st_dev == running.st_dev && registered.st_ino == running.st_ino) {
      granted = *entitlements;
      break;
    }
  }
  ::closedir(listing);
  return granted;
}

}  // namespace qb::platform::connection
