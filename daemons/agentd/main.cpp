// quorbis-agentd --root DIR [--foreground]
#include <cstdio>
#include <cstring>
#include <string>

#include "ServerMain.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorbis-agentd --root DIR [--foreground]\n");
  return qb::agentd::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  qb::agentd::AgentOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      options.foreground = true;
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
