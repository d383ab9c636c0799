// The service registry: named endpoints are Unix SOCK_SEQPACKET sockets in a registry folder under
// the file-system root, the socket's file name being the service name.
//
//   privileged (system) namespace  <root>/run/quorbis/system/<name>
//   per-user namespace             <root>/run/quorbis/user/<uid>/<name>
//
// A lookup turns a name into a handle: a non-zero 32-bit number that stands for the endpoint found
// at that moment (the socket file's identity is remembered). A handle lives as long as the
// process; when the service behind it goes away and another one takes its name, the old handle
// does not follow it: connecting through it fails, as sending to a dead endpoint does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"

namespace qb::platform::registry {

enum class LookupForm {
  /// The caller's own namespace ("user/<euid>"), then the system namespace. The socket file must
  /// belong to the caller or to the super-user.
  Ordinary,
  /// The system namespace only, and only an endpoint run with privilege: the socket file must be
  /// owned by uid 0 and the process listening on it must be uid 0 (its credentials as the kernel
  /// recorded them when it started listening).
  Privileged,
};

/// Statuses of a lookup (0 is success).
inline constexpr std::int32_t kLookupSuccess = 0;
/// No endpoint of that name, or a stale socket file nobody listens on.
inline constexpr std::int32_t kLookupUnknownService = 1;
/// An endpoint exists but does not pass the ownership or peer-credential check.
inline constexpr std::int32_t kLookupNotPrivileged = 2;
/// The name is not a single file-name component ("", ".", "..", "/" or NUL inside, too long).
inline constexpr std::int32_t kLookupInvalidName = 3;

struct LookupResult {
  std::int32_t status = kLookupUnknownService;
  std::uint32_t handle = 0;  ///< non-zero exactly when status is kLookupSuccess
  /// The connection made to check the endpoint; the caller may keep it as its first connection.
  UniqueFd connection;
};

/// "<root>/run/quorbis/system" and "<root>/run/quorbis/user/<uid>", resolved under the root.
std::string systemNamespacePath();
std::string userNamespacePath(uid_t uid);

/// True when `name` can be a service name (one file-name component that fits a socket address).
bool isValidServiceName(std::string_view name);

LookupResult lookUp(std::string_view name, LookupForm form);

/// True when the process runs with effective user id 0.
bool runningAsSuperUser();

/// A fresh connection to the endpoint of `handle`, checked again the way its lookup checked it.
/// Fails with `ECONNREFUSED` when the endpoint is no longer the one that was found (gone, or a new
/// socket under the same name), with `EPERM` when the privilege check fails, and with `EBADF` for
/// a handle that was never given out.
struct ConnectResult {
  UniqueFd connection;
  int error = 0;
};
ConnectResult connectToHandle(std::uint32_t handle);

/// The credentials of the process at the other end of a connected socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
/// False when the kernel cannot tell (the caller must then refuse the peer).
bool peerCredentials(int connection, PeerCredentials* out);

/// Server side: binds and listens on `name` in the system namespace (`uid` < 0) or in the user
/// namespace of `uid`, creating the namespace folders (0755) when missing. The socket is made
/// connectable by everyone (0666): who may do what is decided by the service from its peers'
/// credentials. Returns the listening socket, or the error.
///
/// One listener per name: the listener holds an exclusive `flock` on ".<name>.lock" beside the
/// socket, and only the holder of that lock may replace the socket file. A second listener for a
/// name that is served fails with EADDRINUSE and leaves the served socket alone; it waits a
/// moment first, so that a holder that is going away is followed rather than refused. The socket
/// is bound and made ready under a temporary name and renamed into place, so a client never finds
/// a socket that is not yet listening. The kernel drops the lock however the process ends.
///
/// Under a service manager (socket activation: LISTEN_PID names this process, LISTEN_FDS counts the
/// sockets from descriptor 3 on) the socket the manager made for the name is taken instead: a
/// listening SOCK_SEQPACKET socket bound to the name's path. Its file stays the manager's, so it
/// is not removed when serving ends. A process that was handed sockets, none of them the name's,
/// fails with EADDRNOTAVAIL rather than put a socket of its own in place of the manager's.
struct ListenResult {
  UniqueFd listener;
  int error = 0;
  std::string path;
  /// The socket came from the service manager.
  bool activated = false;
  /// The name's lock, held for as long as the name is served. Remove the socket file (if at all)
  /// before letting it go: once it is released, the name is the next listener's.
  UniqueFd lock;
};
ListenResult listenOn(std::string_view name, long uid = -1);

/// Accepts one connection (close-on-exec); -errno on failure.
struct AcceptResult {
  UniqueFd connection;
  int error = 0;
};
AcceptResult acceptConnection(int listener);

}  // namespace qb::platform::registry
