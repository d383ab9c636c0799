// Who is at the other end of a connection: the credentials the kernel recorded at connect time,
// with the peer's process pinned by a pidfd so that a reused pid cannot stand in for it, and the
// entitlements its executable holds in the root-owned entitlement registry.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <string>
#include <system_error>

#include "platform/base/UniqueFd.h"

namespace qb::platform::connection {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  /// Refers to the peer's process for as long as we hold it, whatever happens to its pid.
  UniqueFd pidfd;
  /// Empty when the peer is pinned; else the errno (system category) of why not: the kernel could
  /// not tell (pid and uid are then unknown), no pidfd could be had, or the peer had already
  /// exited or hung up. A peer that cannot be pinned holds no entitlement.
  std::error_code error;
};

/// The peer of a connected socket, pinned by a pidfd.
PeerIdentity identifyPeer(int socket);

/// True while the pinned process is still running.
bool peerIsRunning(const PeerIdentity& peer);

/// The folder of the entitlement registry, under the file-system root.
std::string entitlementRegistryFolder();

/// The entitlements of the peer's executable: the "Entitlements" dictionary of the registry entry
/// whose "Program" is the very file the peer runs. Empty, granting nothing, when the peer's
/// executable cannot be read, is writable by anyone but root, is not registered, when the registry
/// is not root-owned and closed to others, or when the peer exited meanwhile.
plist::Dictionary entitlementsOfPeer(const PeerIdentity& peer);

}  // namespace qb::platform::connection
