// Named services of the service connections: SOCK_SEQPACKET sockets in the registry folders, the
// socket's file name being the service name.
//
//   system namespace    <root>/run/quorbis/system/<name>
//   per-user namespace  <root>/run/quorbis/user/<uid>/<name>
//
// A per-user namespace inherits the system's: its parent is the system namespace, which is its own
// parent.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/UniqueFd.h"

namespace qb::platform::connection {

struct ServiceNamespace {
  bool system = true;
  uid_t uid = 0;  ///< the user of a per-user namespace

  static ServiceNamespace systemNamespace() { return {}; }
  static ServiceNamespace forUser(uid_t uid) { return {false, uid}; }
  /// "system" or "user/<uid>".
  std::string identifier() const;
  /// The folder of the namespace, under the file-system root.
  std::string folder() const;
  bool operator==(const ServiceNamespace&) const = default;
};

/// The namespace the process's own services live in: the environment's QUORBIS_SERVICE_NAMESPACE
/// ("system", "user/<uid>", or "user" for the effective user), else the system namespace for the
/// super-user and the effective user's namespace for anyone else. EINVAL for a setting that names
/// no namespace.
Expected<ServiceNamespace, std::error_code> currentServiceNamespace();

/// The parent of `ns`.
ServiceNamespace parentServiceNamespace(const ServiceNamespace& ns);

/// The process's own service name: the environment's QUORBIS_SERVICE_NAME, else the file name of
/// its executable. Empty when neither gives a valid name.
std::string ownServiceName();

/// True when `name` can be a service name (one file-name component, not "." or "..", at most 64
/// bytes, no NUL).
bool isValidServiceName(std::string_view name);

enum class LookupForm {
  /// The caller's own namespace ("user/<euid>"), then the system namespace. The socket must
  /// belong to the caller or to the super-user.
  Ordinary,
  /// The system namespace only, and only a service that runs as the super-user: the socket is
  /// owned by uid 0 and so is the process listening on it.
  Privileged,
};

/// Connects to the service `name`: the connection, or errno: ENOENT for no such service (or
/// nobody listening), EPERM for one that fails the ownership checks, EINVAL for a bad name.
Expected<UniqueFd, std::error_code> connectToService(std::string_view name, LookupForm form);

/// A listening socket and the path it is bound to.
struct Listening {
  UniqueFd listener;
  std::string path;
  /// The name's lock: held for as long as the name is served.
  UniqueFd lock;
  /// The socket was made by the service manager, which keeps its file.
  bool activated = false;
};

/// Listens on `name` in `ns`, creating the namespace folders (0755) when missing and replacing a
/// stale socket of that name. The socket is connectable by everyone (0666): who may do what is for
/// the service to decide from its peers' credentials. A name that another listener serves is
/// not taken over: EADDRINUSE. A socket the service manager passed for the name is used instead
/// of a new one (see the registry's listenOn).
Expected<Listening, std::error_code> listenOn(std::string_view name, const ServiceNamespace& ns);

/// One connection of `listener` (close-on-exec, non-blocking accept), or errno (EAGAIN when
/// nothing waits).
Expected<UniqueFd, std::error_code> acceptConnection(int listener);

}  // namespace qb::platform::connection
