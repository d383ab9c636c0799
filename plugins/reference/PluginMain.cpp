/*
 * Runs a plug-in process: reads the options, registers the handler class, listens, then loops
 * until idle for too long. Handlers report work through a shared timestamp that the loop compares
 * with the clock.
 */
#include "PluginMain.h"

#include <atomic>

namespace qb::reference {
namespace {

std::atomic<std::int64_t> gLastActivity{0};

// A steady clock, so changing the system time cannot trigger or delay the idle exit.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void noteActivity() { gLastActivity.store(nowSeconds()); }

int runPlugin(int argc, char** argv, qb::plugins::RootClass handlerClass) {
  long idleSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-when-idle") == 0 && i + 1 < argc) {
      char* end = nullptr;
      idleSeconds = std::strtol(argv[++i], &end, 10);
      // Refuses text without digits, trailing characters as in "30s", and zero or less.
      if (end == argv[i] || *end != '\0' || idleSeconds <= 0) {
        std::fprintf(stderr, "%s: --exit-when-idle needs a positive number of seconds\n", argv[0]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--exit-when-idle SECONDS]\n", argv[0]);
      return 2;
    }
  }
  auto service = QBProfileDomainService::sharedInstance();
  service->setConnectionHandlerClass(std::move(handlerClass));
  if (!service->startListening()) return 1;
  // Starts the idle count now; the initial zero could look like a long idle spell and end the
  // process at once.
  noteActivity();
  for (;;) {
    qb::plugins::runEventLoopOnce(std::chrono::milliseconds(500));
    if (idleSeconds > 0 && nowSeconds() - gLastActivity.load() >= idleSeconds) return 0;
  }
}

}  // namespace qb::reference
