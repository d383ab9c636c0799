// The passcode sample through quorbis-profiles on a sandbox root: installing it writes the root's
// password-policy files, removing it takes them away again, and a payload with a value out of
// range is refused with the key named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>
#include <string>

#include "SandboxCommands.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOutcome;
using testing::contains;
using testing::profiles;

const fs::path kSample = fs::path(QUORBIS_SOURCE_DIR) / "examples/passcode-policy.qbprofile";

std::string text(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = qb::testing::readFile(path);
  return {bytes.begin(), bytes.end()};
}

class ProfilesPasscode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    fs::create_directory(root_ / "documents");
    ::chmod((root_ / "documents").c_str(), 0755);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    for (pid_t pid : testing::sandboxProcesses(root_.string())) ::kill(pid, SIGKILL);
  }
  std::string document(const std::string& name, const std::string& contents) {
    const fs::path path = root_ / "documents" / name;
    qb::testing::writeFile(path, contents);
    ::chmod(path.c_str(), 0644);
    return path.string();
  }

  qb::testing::TempRoot root_{"qbp"};
};

TEST_F(ProfilesPasscode, TheSampleInstallsAndRemovesAndThePolicyFilesFollow) {
  const std::string sample = document("passcode.qbprofile", text(kSample));
  const fs::path dropIn = root_ / "etc/security/pwquality.conf.d/quorbis.conf";
  const ProgramOutcome installed = profiles({"install", "--root", root_.string(), "--path", sample});
  ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
  const std::string quality = text(dropIn);
  for (const char* line : {"minlen = 12\n", "ocredit = -1\n", "dcredit = -1\n", "maxrepeat = 3\n"}) {
    EXPECT_TRUE(contains(quality, line)) << quality;
  }
  const std::string faillock = text(root_ / "etc/security/faillock.conf");
  EXPECT_TRUE(contains(faillock, "deny = 5\n") && contains(faillock, "unlock_time = 900\n"))
      << faillock;
  EXPECT_EQ(text(root_ / "etc/security/pwhistory.conf"), "remember = 5\n");
  EXPECT_EQ(text(root_ / "etc/login.defs"), "PASS_MAX_DAYS\t90\n");

  const ProgramOutcome removed = profiles(
      {"remove", "--root", root_.string(), "--identifier", "org.quorbis.examples.passcode-policy"});
  ASSERT_EQ(removed.status, 0) << removed.err << removed.out;
  EXPECT_FALSE(fs::exists(dropIn));
  EXPECT_FALSE(fs::exists(root_ / "etc/security/faillock.conf"));
  EXPECT_FALSE(fs::exists(root_ / "etc/security/pwhistory.conf"));
  EXPECT_FALSE(fs::exists(root_ / "etc/login.defs"));
}

TEST_F(ProfilesPasscode, AValueOutOfRangeIsRefusedWithItsKey) {
  std::string sample = text(kSample);
  const std::string good = "<key>minLength</key>\n\t\t\t<integer>12</integer>";
  ASSERT_NE(sample.find(good), std::string::npos);
  sample.replace(sample.find(good), good.size(), "<key>minLength</key><integer>-4</integer>");
  const ProgramOutcome refused = profiles(
      {"install", "--root", root_.string(), "--path", document("negative.qbprofile", sample)});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.out + refused.err, "minLength")) << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(root_ / "etc/security/pwquality.conf.d/quorbis.conf"));
}

}  // namespace
}  // namespace qb::profiles
