/*
 * Alternates poll and read under one fixed deadline, so a writer that trickles output cannot
 * prolong the wait.
 */
#include "support/PipeReading.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qb::testing {

std::string readPipeUntil(int fd, std::string_view marker, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole text is searched each round, so a marker split between two reads is still found.
  while (text.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the remaining time recomputed.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qb::testing
