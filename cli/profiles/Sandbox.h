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
// var/log/quorbis-agentd.log under it); for the enrollment commands the cloud-configuration
// daemon as well (var/log/quorbis-cloudconfigd.log), reading its settings under the root. The commands running on one root share its agent and
// plug-in services: each holds a lease on the root while it runs, and the last one out stops the
// plug-in services and the agent the sandbox started, unless a command was told to keep them.
// A command that dies gives its lease back with its process.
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

  /// The root's daemons a command needs besides the agent.
  struct Daemons {
    /// The cloud-configuration daemon (for the super-user only: it serves no one else).
    bool cloudConfig = false;
  };
  /// As above, also starting `daemons` where none serves yet, under the same lease: the last
  /// command out stops them with the agent, `keepRunning` leaves them running.
  static std::unique_ptr<Sandbox> open(bool keepRunning, const Daemons& daemons,
                                       Failure* failure);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;


 private:
  Sandbox() = default;
  /// Gives the lease back; the last one out stops what the sandbox started. Called holding the
  /// guard.
  void leaveLocked();

  bool keepRunning_ = false;
  /// The root's lease, held shared while the command runs; -1 when it holds none.
  int lease_ = -1;
};

}  // namespace qb::profiles
