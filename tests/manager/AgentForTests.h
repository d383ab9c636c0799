// The real agent on a test's file-system root: started as a child process, reached through the
// library's own lookup, stopped with SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/AgentRoutines.h"

namespace qb::testing {

/// Starts quorbis-agentd (or `program`, an agent built for tests) for `root` (the process's
/// file-system root already) and waits until the library reaches it. `pid` receives the agent's
/// process id. Use with ASSERT_NO_FATAL_FAILURE.
inline void startAgentForTests(const std::filesystem::path& root, pid_t& pid,
                               const char* program = QUORBIS_AGENTD_PATH) {
  const std::string rootText = root.string();
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* argv[] = {program, "--root", rootText.c_str(), "--foreground", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (GetZEVAgentPort() == 0) {
    int status = 0;
    ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << "the agent exited";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    agent::resetAgentPortCachesForTesting();
  }
}

/// Stops an agent started by `startAgentForTests` and waits for it; nothing when `pid` is not one.
inline void stopAgentForTests(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace qb::testing
