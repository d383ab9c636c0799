#include <quorbis/accounts/ProcessPath.h>

#include <cstring>

#include "foundation/log/Log.h"
#include "platform/process/ProcessPath.h"

std::optional<std::string> QB_GetPathForPID(std::uint32_t pid) {
  // A pid above the kernel's range is no process at all, not a negative one.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    qb::logMessage(qb::LogLevel::Error, "QB_GetPathForPID: no process with pid %u", pid);
    return std::nullopt;
  }
  auto path = qb::platform::process::executablePathOfProcess(static_cast<pid_t>(pid));
  if (!path) {
    qb::logMessage(qb::LogLevel::Error,
                   "QB_GetPathForPID: unable to find the program of pid %u: %s (%d)", pid,
                   path.error().message().c_str(), path.error().value());
    return std::nullopt;
  }
  return std::move(*path);
}
