// A module that reports the process-wide state it sees through the library: loaded into a test
// process, it must see the host's own root, override and log capture, because both run on the
// one copy of the library the process holds.
#include "StateProbe.h"

#include <cstring>
#include <string>

#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"
#include "platform/log/SystemLog.h"

void QBStateProbe(QBStateProbeReport* report, const char* logLine) {
  const std::string& root = qb::platform::fileSystemRoot();
  std::memset(report->root, 0, sizeof report->root);
  std::strncpy(report->root, root.c_str(), sizeof report->root - 1);
  report->userDirectory = &qb::platform::userDirectory();
  qb::platform::systemLog("com.zorvane.quorbis.test", "probe", qb::platform::SystemLogType::Default,
                          logLine);
}
