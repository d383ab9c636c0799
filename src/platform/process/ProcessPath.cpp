#include "platform/process/ProcessPath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/SystemError.h"

namespace qb::platform::process {

Expected<std::string, std::error_code> executablePathOfProcess(pid_t pid) {
  if (pid <= 0) {
    return errnoFailure(ESRCH);
  }
  // /proc itself, not under the file-system root: it is the kernel's view of running processes.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      // A vanished /proc/<pid> is an exited process; kernel threads have no executable.
      return errnoFailure(errno == ENOENT ? ESRCH : errno);
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    if (buffer.size() >= 65536) {
      return errnoFailure(ENAMETOOLONG);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qb::platform::process
