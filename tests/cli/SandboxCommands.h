// Running quorbis-profiles on a sandbox root, for the command's tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "RunProgram.h"
#include "support/TempRoot.h"

namespace qb::profiles::testing {

inline qb::testing::ProgramOutcome profiles(std::vector<std::string> args,
                                            qb::testing::ProgramOptions options = {}) {
  return qb::testing::runProgram(QUORBIS_PROFILES, std::move(args), options);
}

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

/// Process ids of the agent and the plug-ins that run for the sandbox `root`, from
/// `status --json`.
inline std::vector<pid_t> sandboxProcesses(const std::string& root) {
  const qb::testing::ProgramOutcome run = profiles({"status", "--json", "--root", root});
  std::vector<pid_t> pids;
  static const std::regex kPid(R"("pid": ([0-9]+))");
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), kPid);
       it != std::sregex_iterator(); ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
  }
  return pids;
}

/// A test of the command on a sandbox root of its own (`root_`), run as the super-user runs it:
/// skipped for anyone else, and whatever still runs for the sandbox at the end is killed. A
/// fixture with more to set up calls this SetUp first and stops when the test is skipped.
class SandboxRootTest : public ::testing::Test {
 protected:
  explicit SandboxRootTest(std::string_view prefix) : root_(prefix) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    for (pid_t pid : sandboxProcesses(root_.string())) ::kill(pid, SIGKILL);
  }

  qb::testing::TempRoot root_;
};

}  // namespace qb::profiles::testing
