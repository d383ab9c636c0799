// Finding the agent's endpoint, once per process for each lookup form.
#include <atomic>

#include "agent/AgentRoutines.h"
#include "foundation/log/Log.h"
#include "platform/registry/ServiceRegistry.h"

namespace {

namespace channel = qb::platform::channel;
namespace registry = qb::platform::registry;

// A plain value written once after a successful lookup; two first callers may both look up and
// both store the same handle, which is harmless.
std::atomic<std::uint32_t> gAgentPort{0};
std::atomic<std::uint32_t> gAgentPortPrivileged{0};

std::uint32_t lookUpAgent(const char* caller, registry::LookupForm form, std::int32_t* status) {
  registry::LookupResult found = registry::lookUp(qb::agent::kAgentServiceName, form);
  *status = found.status;
  if (found.status != registry::kLookupSuccess) {
    if (form == registry::LookupForm::Privileged) {
      qb::logMessage(qb::LogLevel::Error, "%s privileged-service lookup returned %d, port = %u",
                     caller, found.status, found.handle);
    } else {
      qb::logMessage(qb::LogLevel::Error, "%s service lookup returned %d, port = %u", caller,
                     found.status, found.handle);
    }
    return 0;
  }
  // The connection made to check the endpoint becomes this thread's first connection to it.
  channel::adoptThreadConnection(found.handle, std::move(found.connection));
  return found.handle;
}

}  // namespace

std::uint32_t GetZEVAgentPort() {
  if (std::uint32_t port = gAgentPort.load(std::memory_order_acquire); port != 0) {
    return port;
  }
  std::int32_t status = 0;
  const std::uint32_t port =
      lookUpAgent("GetZEVAgentPort",
                  registry::runningAsSuperUser() ? registry::LookupForm::Privileged
                                                 : registry::LookupForm::Ordinary,
                  &status);
  if (port != 0) {
    gAgentPort.store(port, std::memory_order_release);
    return port;
  }
  qb::logMessage(qb::LogLevel::SystemError, "GetZEVAgentPort failed to find agent port = %d",
                 status);
  return 0;
}

std::uint32_t GetZEVAgentPortPrivileged() {
  if (std::uint32_t port = gAgentPortPrivileged.load(std::memory_order_acquire); port != 0) {
    return port;
  }
  std::int32_t status = 0;
  const std::uint32_t port =
      lookUpAgent("GetZEVAgentPortPrivileged", registry::LookupForm::Privileged, &status);
  if (port != 0) {
    gAgentPortPrivileged.store(port, std::memory_order_release);
  }
  return port;
}

namespace qb::agent {

void resetAgentPortCachesForTesting() {
  gAgentPort.store(0);
  gAgentPortPrivileged.store(0);
}

}  // namespace qb::agent
