// quorbis-cloudconfigd [--root DIR] [--foreground]
#include <cstdio>
#include <cstring>

#include "CloudConfigDaemon.h"

namespace {

constexpr const char* kUsage =
    "usage: quorbis-cloudconfigd [--root DIR] [--foreground]\n"
    "\n"
    "Serves the device's activation record to the library (com.zorvane.Kestrin.cloudconfigurationd)\n"
    "and takes the enrollment hand-over (com.zorvane.Kestrin.enroll), in the privileged namespace.\n"
    "The record comes from the record file or the enrollment service that\n"
    "/etc/quorbis/cloudconfigd.plist names (see the README).\n"
    "\n"
    "  --root DIR     resolve every path under DIR (default /)\n"
    "  --foreground   stay in the foreground (the daemon never forks; accepted for symmetry)\n"
    "  --help         show this text\n";

}  // namespace

// Arguments are taken from left to right and the first decisive one wins: --help prints to stdout
// and ends with 0 even if a bad argument follows it, while a bad argument ahead of it ends with 2.
int main(int argc, char** argv) {
  qb::cloudconfigd::DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--foreground") == 0) {
      continue;
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0] == '/') {
      // Reached only with a following value that starts with a slash; "--root data" falls through
      // to the usage error.
      options.root = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // runDaemon returns 0 or 1, so 2 stays reserved for usage errors.
  return qb::cloudconfigd::runDaemon(options);
}
