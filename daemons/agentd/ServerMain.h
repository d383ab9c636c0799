// Starting and stopping the agent: the store folder, the one-agent-per-root lock, the stores, the
// endpoint and the server, in that order. main.cpp only reads the options and calls `runAgent`.
#pragma once

#include <string>

namespace qb::agentd {

struct AgentOptions {
  std::string root;
  bool foreground = false;
  /// Seconds after which a connection that sends nothing is closed; 0 keeps idle connections.
  int idleTimeoutSeconds = 120;
};

// Exit statuses of the program.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;

/// Runs the agent until SIGTERM or SIGINT; the program's exit status.
int runAgent(const AgentOptions& options);

}  // namespace qb::agentd
