/*
 * Turns a connected socket into a Caller: the kernel's peer credentials give pid, uid and gid,
 * /proc gives the start time of that pid, and the user directory gives the account GUID for a uid
 * other than 0. Missing credentials make the whole lookup fail, while an unknown start time
 * becomes 0 and an unknown account an empty GUID.
 */
#include "ServerIdentity.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/log/Log.h"
#include "platform/authorization/AuthorizationBackend.h"
#include "platform/directory/UserDirectory.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agentd {

std::optional<std::string> userGuidForUid(uid_t uid) {
  const platform::UserDirectory::UserLookup user =
      platform::userDirectory().userWithUID(uid, platform::DirectoryScope::Search);
  if (!user) {
    logMessage(LogLevel::Error, "agentd: looking up uid %u failed: %s", static_cast<unsigned>(uid),
               user.error().message().c_str());
    return std::nullopt;
  }
  // The outer result tells of a failed lookup, the inner one of a lookup that worked and found
  // nobody. An account without a GUID counts as missing too.
  if (!*user || (*user)->generatedUID.empty()) {
    logMessage(LogLevel::Failure, "agentd: uid %u has no account", static_cast<unsigned>(uid));
    return std::nullopt;
  }
  return (*user)->generatedUID;
}

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The real /proc, not one under the file-system root: this is about a running process.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Past 16384 bytes the text stops growing. A read error ends the loop as well and leaves the
    // parser whatever was gathered.
    if (n <= 0 || text.size() > 4 * sizeof buffer) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return platform::parseProcStatStartTime(text);
}

std::optional<Caller> callerOfConnection(int connection) {
  platform::registry::PeerCredentials peer;
  if (!platform::registry::peerCredentials(connection, &peer)) return std::nullopt;
  Caller caller;
  caller.pid = peer.pid;
  caller.uid = peer.uid;
  caller.gid = peer.gid;
  caller.startTime = processStartTime(peer.pid).value_or(0);
  if (!caller.isRoot()) {
    // A user whose account cannot be found keeps an empty GUID, and with it no rights.
    caller.userGuid = userGuidForUid(peer.uid).value_or(std::string());
  }
  return caller;
}

}  // namespace qb::agentd
