/*
 * Reports whether the agent can be found and under which process id, by a fresh lookup on each
 * call instead of the cached port, and passes the store commands' test for an unavailable agent on
 * to outside callers.
 */
#include <quorbis/agent/AgentStatus.h>

#include "agent/AgentProtocol.h"
#include "agent/StoreCommands.h"
#include "platform/registry/ServiceRegistry.h"

QBAgentStatus QBGetAgentStatus() {
  namespace registry = qb::platform::registry;
  QBAgentStatus status;
  status.endpoint =
      registry::systemNamespacePath() + "/" + std::string(qb::agent::kAgentServiceName);
  registry::LookupResult found =
      registry::lookUp(qb::agent::kAgentServiceName, registry::runningAsSuperUser()
                                                         ? registry::LookupForm::Privileged
                                                         : registry::LookupForm::Ordinary);
  if (found.status != registry::kLookupSuccess) return status;
  status.reachable = true;
  registry::PeerCredentials peer;
  // A missing connection or unreadable credentials leave pid at its default while reachable stays
  // true.
  if (found.connection && registry::peerCredentials(found.connection.get(), &peer)) {
    status.pid = peer.pid;
  }
  return status;
}

bool QBErrorMeansAgentUnavailable(const JXError& error) {
  return qb::agent::isAgentUnavailable(error);
}
