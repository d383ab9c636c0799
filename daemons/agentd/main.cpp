// quorbis-agentd --root DIR [--foreground] [--idle-timeout SECONDS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ServerMain.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorbis-agentd --root DIR [--foreground] [--idle-timeout SECONDS]\n");
  return qb::agentd::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  qb::agentd::AgentOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      options.foreground = true;
    } else if (std::strcmp(argv[i], "--idle-timeout") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || seconds < 0 || seconds > 86400) return usage();
      options.idleTimeoutSeconds = static_cast<int>(seconds);
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      options.root = argv[++i];
    } else {
      return usage();
    }
  }
  // Every path the agent touches is resolved under the root, so it must be absolute.
  if (options.root.empty() || options.root.front() != '/') return usage();
  return qb::agentd::runAgent(options);
}
