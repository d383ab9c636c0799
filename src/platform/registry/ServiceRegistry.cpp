#include "platform/registry/ServiceRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/FileSystemRoot.h"

namespace qb::platform::registry {
namespace {

struct Endpoint {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t bornSeconds = 0;       // creation time (or change time where none is kept): inode
  std::uint32_t bornNanoseconds = 0;  // numbers are reused, so they alone do not name a socket
  LookupForm form = LookupForm::Ordinary;
  uid_t caller = 0;    // the effective uid the ordinary lookup was made for
  pid_t listener = 0;  // the process that listened when the endpoint was found
};

// Handles are indexes into this table plus a base, so 0 never names an endpoint. Entries are
// never removed: a handle stays meaningful for the life of the process.
constexpr std::uint32_t kHandleBase = 0x100;

struct Table {
  std::mutex mutex;
  std::vector<Endpoint> endpoints;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles outlive static destructors
  return *t;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(address->sun_path)) {
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd newSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)); }

// Connects to `path`; errno-style result.
int connectPath(const std::string& path, UniqueFd* out) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    return ENAMETOOLONG;
  }
  UniqueFd fd = newSocket();
  if (!fd) {
    return errno;
  }
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno;
  }
  *out = std::move(fd);
  return 0;
}

// The socket file's identity: device, inode and creation time (change time when the file system
// keeps no creation time). Not following a link.
bool identify(const std::string& path, Endpoint* endpoint) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_CTIME,
              &sx) != 0) {
    return false;
  }
  endpoint->device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  endpoint->inode = sx.stx_ino;
  const statx_timestamp& born = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
  endpoint->bornSeconds = born.tv_sec;
  endpoint->bornNanoseconds = born.tv_nsec;
  return true;
}

bool sameFile(const Endpoint& a, const Endpoint& b) {
  return a.device == b.device && a.inode == b.inode && a.bornSeconds == b.bornSeconds &&
         a.bornNanoseconds == b.bornNanoseconds;
}

// The checks an endpoint must pass for its form, on the socket file and on the connected peer.
bool ownerAllowed(const struct stat& st, const Endpoint& endpoint) {
  if (!S_ISSOCK(st.st_mode)) {
    return false;
  }
  if (endpoint.form == LookupForm::Privileged) {
    return st.st_uid == 0;
  }
  return st.st_uid == 0 || st.st_uid == endpoint.caller;
}

bool peerAllowed(int connection, const Endpoint& endpoint) {
  if (endpoint.form != LookupForm::Privileged) {
    return true;
  }
  PeerCredentials peer;
  // A peer whose credentials cannot be read is refused, never taken for the super-user.
  return peerCredentials(connection, &peer) && peer.uid == 0;
}

struct Probe {
  std::int32_t status = kLookupUnknownService;
  Endpoint endpoint;
  UniqueFd connection;
};

Probe probe(const std::string& path, LookupForm form, uid_t caller) {
  Probe result;
  result.endpoint.path = path;
  result.endpoint.form = form;
  result.endpoint.caller = caller;
  struct stat st;
  // lstat: a symbolic link in place of the socket is not followed to someone else's endpoint.
  if (::lstat(path.c_str(), &st) != 0) {
    return result;
  }
  if (!ownerAllowed(st, result.endpoint)) {
    result.status = S_ISSOCK(st.st_mode) ? kLookupNotPrivileged : kLookupUnknownService;
    return result;
  }
  if (!identify(path, &result.endpoint)) {
    return result;
  }
  if (connectPath(path, &result.connection) != 0) {
    return result;  // a stale socket file: nobody is serving that name
  }
  if (!peerAllowed(result.connection.get(), result.endpoint)) {
    result.connection.reset();
    result.status = kLookupNotPrivileged;
    return result;
  }
  // The endpoint is this socket served by this process: a file system may hand the inode of a
  // removed socket to the next one, so the listener's pid is part of the identity too.
  PeerCredentials peer;
  if (!peerCredentials(result.connection.get(), &peer)) {
    result.connection.reset();
    result.status = kLookupUnknownService;
    return result;
  }
  result.endpoint.listener = peer.pid;
  result.status = kLookupSuccess;
  return result;
}

std::uint32_t remember(const Endpoint& endpoint) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (std::size_t i = 0; i < t.endpoints.size(); ++i) {
    const Endpoint& e = t.endpoints[i];
    if (e.path == endpoint.path && sameFile(e, endpoint) && e.form == endpoint.form &&
        e.caller == endpoint.caller && e.listener == endpoint.listener) {
      return kHandleBase + static_cast<std::uint32_t>(i);
    }
  }
  t.endpoints.push_back(endpoint);
  return kHandleBase + static_cast<std::uint32_t>(t.endpoints.size() - 1);
}

int makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    return 0;
  }
  return errno;
}

// How long a second listener waits for the lock of a served name before it gives up: long
// enough to follow a holder whose process is being taken down, short enough that a duplicate
// start ends at once.
constexpr std::chrono::milliseconds kLockWait{250};
constexpr std::chrono::milliseconds kLockPoll{5};

// The exclusive lock of a name, or none with `error` set (EADDRINUSE while another holds it).
UniqueFd takeNameLock(const std::string& path, int* error) {
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (!lock || ::fstat(lock.get(), &st) != 0) {
    *error = errno;
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    *error = EEXIST;
    return UniqueFd();
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      return lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *error = errno;
      return UniqueFd();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = EADDRINUSE;
      return UniqueFd();
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// The sockets a service manager passed to this process. The environment that announces them is
// read and cleared on the first listen (so that programs this process starts do not take them for
// theirs, and they are close-on-exec from then on); they wait here until their name is listened on.
struct PassedSockets {
  std::mutex mutex;
  bool handed = false;  // the process was started with sockets
  std::vector<int> fds;
};

PassedSockets& passedSockets() {
  static PassedSockets* passed = new PassedSockets;  // never destroyed, like the handle table
  return *passed;
}

enum class Passed { None, Taken, NotFound };

// The passed socket for `path`: listening, SOCK_SEQPACKET, bound to exactly that path.
Passed takePassedSocket(const std::string& path, UniqueFd* out) {
  PassedSockets& passed = passedSockets();
  std::lock_guard<std::mutex> lock(passed.mutex);
  if (const int count = ::sd_listen_fds(1); count > 0) {
    passed.handed = true;
    for (int i = 0; i < count; ++i) passed.fds.push_back(SD_LISTEN_FDS_START + i);
  }
  if (!passed.handed) {
    return Passed::None;
  }
  for (auto it = passed.fds.begin(); it != passed.fds.end(); ++it) {
    if (::sd_is_socket_unix(*it, SOCK_SEQPACKET, 1, path.c_str(), 0) <= 0) {
      continue;
    }
    // The same blocking mode as a socket made here; users that want it otherwise set it.
    const int flags = ::fcntl(*it, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
      ::fcntl(*it, F_SETFL, flags & ~O_NONBLOCK);
    }
    out->reset(*it);
    passed.fds.erase(it);
    return Passed::Taken;
  }
  return Passed::NotFound;
}

}  // namespace

std::string systemNamespacePath() { return underRoot("/run/quorbis/system"); }

std::string userNamespacePath(uid_t uid) {
  return underRoot("/run/quorbis/user/" + std::to_string(uid));
}

bool isValidServiceName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64) {
    return false;
  }
  for (char c : name) {
    if (c == '/' || c == '\0') {
      return false;
    }
  }
  return true;
}

LookupResult lookUp(std::string_view name, LookupForm form) {
  LookupResult result;
  if (!isValidServiceName(name)) {
    result.status = kLookupInvalidName;
    return result;
  }
  const uid_t caller = ::geteuid();
  std::vector<std::string> candidates;
  if (form == LookupForm::Ordinary) {
    candidates.push_back(userNamespacePath(caller) + "/" + std::string(name));
  }
  candidates.push_back(systemNamespacePath() + "/" + std::string(name));
  std::int32_t status = kLookupUnknownService;
  for (const std::string& path : candidates) {
    Probe found = probe(path, form, caller);
    if (found.status == kLookupSuccess) {
      result.status = kLookupSuccess;
      result.handle = remember(found.endpoint);
      result.connection = std::move(found.connection);
      return result;
    }
    // A refused endpoint is reported as such even if a later namespace has nothing either.
    if (found.status == kLookupNotPrivileged) {
      status = kLookupNotPrivileged;
    }
  }
  result.status = status;
  return result;
}

bool runningAsSuperUser() { return ::geteuid() == 0; }

ConnectResult connectToHandle(std::uint32_t handle) {
  ConnectResult result;
  Endpoint endpoint;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (handle < kHandleBase || handle - kHandleBase >= t.endpoints.size()) {
      result.error = EBADF;
      return result;
    }
    endpoint = t.endpoints[handle - kHandleBase];
  }
  struct stat st;
  Endpoint now;
  if (::lstat(endpoint.path.c_str(), &st) != 0 || !identify(endpoint.path, &now) ||
      !sameFile(now, endpoint)) {
    result.error = ECONNREFUSED;  // the endpoint that was found is gone
    return result;
  }
  if (!ownerAllowed(st, endpoint)) {
    result.error = EPERM;
    return result;
  }
  UniqueFd fd;
  if (int error = connectPath(endpoint.path, &fd); error != 0) {
    result.error = error == ENOENT ? ECONNREFUSED : error;
    return result;
  }
  if (!peerAllowed(fd.get(), endpoint)) {
    result.error = EPERM;
    return result;
  }
  PeerCredentials peer;
  if (!peerCredentials(fd.get(), &peer) || peer.pid != endpoint.listener) {
    result.error = ECONNREFUSED;  // another process serves the name now
    return result;
  }
  result.connection = std::move(fd);
  return result;
}

bool peerCredentials(int connection, PeerCredentials* out) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      length != sizeof(cred) || cred.pid <= 0) {
    return false;
  }
  out->pid = cred.pid;
  out->uid = cred.uid;
  out->gid = cred.gid;
  return true;
}

ListenResult listenOn(std::string_view name, long uid) {
  ListenResult result;
  if (!isValidServiceName(name)) {
    result.error = EINVAL;
    return result;
  }
  for (const char* folder : {"/run", "/run/quorbis"}) {
    if (int error = makeFolder(underRoot(folder)); error != 0) {
      result.error = error;
      return result;
    }
  }
  std::string folder;
  if (uid < 0) {
    folder = systemNamespacePath();
  } else {
    if (int error = makeFolder(underRoot("/run/quorbis/user")); error != 0) {
      result.error = error;
      return result;
    }
    folder = userNamespacePath(static_cast<uid_t>(uid));
  }
  if (int error = makeFolder(folder); error != 0) {
    result.error = error;
    return result;
  }
  result.path = folder + "/" + std::string(name);
  sockaddr_un address;
  if (!fillAddress(result.path, &address)) {
    result.error = ENAMETOOLONG;
    return result;
  }
  UniqueFd lock = takeNameLock(folder + "/." + std::string(name) + ".lock", &result.error);
  if (!lock) {
    return result;
  }
  UniqueFd passed;
  switch (takePassedSocket(result.path, &passed)) {
    case Passed::Taken:
      result.listener = std::move(passed);
      result.lock = std::move(lock);
      result.activated = true;
      return result;
    case Passed::NotFound:
      result.error = EADDRNOTAVAIL;
      return result;
    case Passed::None:
      break;
  }
  UniqueFd fd = newSocket();
  if (!fd) {
    result.error = errno;
    return result;
  }
  struct stat st;
  if (::lstat(result.path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    result.error = EEXIST;  // never replace something that is not an endpoint
    return result;
  }
  // Ready under a temporary name, then renamed over the stale socket (if any) in one step.
  // Where the temporary name would not fit an address, the stale socket goes first.
  const std::string temporary =
      folder + "/.new." + std::to_string(::getpid()) + "." + std::string(name);
  sockaddr_un temporaryAddress;
  const bool renamed = fillAddress(temporary, &temporaryAddress);
  const std::string& bound = renamed ? temporary : result.path;
  if (renamed) {
    ::unlink(temporary.c_str());
  } else {
    ::unlink(result.path.c_str());
  }
  const sockaddr_un& bindAddress = renamed ? temporaryAddress : address;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bindAddress), sizeof(bindAddress)) !=
          0 ||
      ::chmod(bound.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
      (renamed && ::rename(temporary.c_str(), result.path.c_str()) != 0)) {
    result.error = errno;
    ::unlink(bound.c_str());
    return result;
  }
  result.listener = std::move(fd);
  result.lock = std::move(lock);
  return result;
}

AcceptResult acceptConnection(int listener) {
  AcceptResult result;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      result.connection.reset(fd);
      return result;
    }
    if (errno != EINTR) {
      result.error = errno;
      return result;
    }
  }
}

}  // namespace qb::platform::registry
