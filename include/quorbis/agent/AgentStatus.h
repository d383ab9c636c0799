/// \file Whether the management agent answers, for tools that report on the system or start an
/// agent of their own for a sandbox root.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>

#include <sys/types.h>

#include <string>

struct QBAgentStatus {
  /// The agent answered a lookup made the way the library makes its own (the privileged lookup
  /// for the super-user, else the caller's namespace and then the system's).
  bool reachable = false;
  /// The process that serves the endpoint, when reachable and the kernel could tell; else 0.
  pid_t pid = 0;
  /// Where the agent listens: the endpoint in the system namespace, under the file-system root.
  std::string endpoint;
};

/// Looks the agent up under the current file-system root. Logs nothing: not finding it is an
/// answer here, not a fault.
QB_EXPORT QBAgentStatus QBGetAgentStatus();

/// True for an error of the profile manager that says the agent could not be asked: none answers
/// at its endpoint, the connection broke, or it went away without answering.
QB_EXPORT bool QBErrorMeansAgentUnavailable(const JXError& error);
