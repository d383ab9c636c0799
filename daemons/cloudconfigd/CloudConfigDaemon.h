// The cloud-configuration daemon: the fetch interface as the named privileged service, and the
// enrollment hand-over service, both served on one event loop.
#pragma once

#include <string>

namespace qb::cloudconfigd {

struct DaemonOptions {
  std::string root = "/";
};

/// Serves until SIGTERM or SIGINT. 0 on a clean stop; 1 when a service cannot be listened on.
int runDaemon(const DaemonOptions& options);

}  // namespace qb::cloudconfigd
