// The agent, tools module and plug-ins a subcommand needs, for the root in use.
//
// On the machine's own root ("/") nothing is put in place or started: the installed agent must
// answer. On any other root (a sandbox, given with --root) what is missing is put in place first,
// from the build tree when the program runs from there, else from where installation put it:
//
//   the message bundles            System/Library/...
//   the plug-in descriptors        etc/quorbis/plugins.d/*.plist
//   this program as plug-in host   etc/quorbis/entitlements.d/quorbis-profiles.plist
//   the tools module               .../ZEVToolsInterface.bundle/ZEVToolsInterface.so (a link)
//
// and when no agent answers there one is started for the root (its standard error goes to
// var/log/quorbis-agentd.log under it). When the session ends, the plug-in services that were
// started meanwhile and the agent it started are stopped, unless it was told to keep them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Outcome.h"

namespace qb::profiles {

/// A plug-in service named by a descriptor under the root.
struct PluginService {
  std::string descriptor;  ///< the file name
  std::string serviceName;
  std::vector<std::string> payloadTypes;
  pid_t pid = 0;  ///< of the running service, else 0
};

/// The plug-in services the descriptors under the root name, each with its process when it runs.
std::vector<PluginService> pluginServices();

class Sandbox {
 public:
  /// Prepares the root in use and makes sure an agent answers there. Null, with `failure`
  /// filled, when the agent cannot be reached or started. `keepRunning` leaves what was started
  /// running when the session ends.
  static std::unique_ptr<Sandbox> open(bool keepRunning, Failure* failure);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// The agent's process id when this session started it, else 0.
  pid_t startedAgent() const { return agentPid_; }

 private:
  Sandbox() = default;
  void stopStartedServices();

  bool keepRunning_ = false;
  pid_t agentPid_ = 0;
  /// The services that were not running when the session began.
  std::vector<std::string> idleServices_;
};

}  // namespace qb::profiles
