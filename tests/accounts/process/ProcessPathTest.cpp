/*
 * Checks QB_GetPathForPID on the test's own process, comparing with the link /proc/self/exe, and
 * on ids without a running process. Success must log nothing; failure gives no path and a single
 * record containing the id.
 */
#include <quorbis/accounts/ProcessPath.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log/SystemLog.h"

namespace {

TEST(QB_GetPathForPID, NamesTheProgramOfARunningProcess) {
  qb::platform::LogCapture capture;
  auto path = QB_GetPathForPID(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(capture.records().empty());
}

TEST(QB_GetPathForPID, GivesNoneAndOneErrorLineForAProcessThatExited) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so not even a zombie keeps its id. The value 0xffffffff is -1
  // as a signed pid.
  for (std::uint32_t pid : {static_cast<std::uint32_t>(child), std::uint32_t{0}, 0xffffffffu}) {
    SCOPED_TRACE(pid);
    qb::platform::LogCapture capture;
    EXPECT_FALSE(QB_GetPathForPID(pid).has_value());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(capture.contains(std::to_string(pid)));
  }
}

}  // namespace
