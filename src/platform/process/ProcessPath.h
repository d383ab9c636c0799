// The program behind a process id, from /proc.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/Expected.h>

#include <string>
#include <system_error>

namespace qb::platform::process {

/// The path of the executable that process `pid` runs (the target of /proc/<pid>/exe), or errno:
/// ESRCH for no such process (an exited one), EACCES when we may not look at it. A program that was
/// removed while it runs keeps the " (deleted)" mark the kernel gives it.
Expected<std::string, std::error_code> executablePathOfProcess(pid_t pid);

}  // namespace qb::platform::process
