#include "ServerIdentity.h"

#include "foundation/log/Log.h"
#include "platform/directory/UserDirectory.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agentd {

namespace {

struct Account {
  std::string guid;
  std::string name;
};

std::optional<Account> accountForUid(uid_t uid) {
  const platform::UserDirectory::UserLookup user =
      platform::userDirectory().userWithUID(uid, platform::DirectoryScope::Search);
  if (!user) {
    logMessage(LogLevel::Error, "agentd: looking up uid %u failed: %s", static_cast<unsigned>(uid),
               user.error().message().c_str());
    return std::nullopt;
  }
  if (!*user || (*user)->generatedUID.empty()) {
    logMessage(LogLevel::Failure, "agentd: uid %u has no account", static_cast<unsigned>(uid));
    return std::nullopt;
  }
  return Account{(*user)->generatedUID, (*user)->shortName};
}

}  // namespace

std::optional<std::string> userGuidForUid(uid_t uid) {
  std::optional<Account> account = accountForUid(uid);
  if (!account) return std::nullopt;
  return std::move(account->guid);
}

std::optional<std::string> userNameForUid(uid_t uid) {
  std::optional<Account> account = accountForUid(uid);
  if (!account) return std::nullopt;
  return std::move(account->name);
}

std::optional<Caller> callerOfConnection(int connection) {
  platform::registry::PeerCredentials peer;
  if (!platform::registry::peerCredentials(connection, &peer)) return std::nullopt;
  Caller caller;
  caller.pid = peer.pid;
  caller.uid = peer.uid;
  caller.gid = peer.gid;
  if (!caller.isRoot()) {
    // A user whose account cannot be found keeps an empty GUID, and with it no rights.
    caller.userGuid = userGuidForUid(peer.uid).value_or(std::string());
  }
  return caller;
}

}  // namespace qb::agentd
