// The passcode sample through quorbis-profiles on a sandbox root: installing it writes the root's
// password-policy files, removing it takes them away again, and a payload with a value out of
// range is refused with the key named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

std::string text(const fs::path& path) { return qb::testing::readTextFile(path); }

class ProfilesPasscode : public testing::SandboxRootTest {
 protected:
  ProfilesPasscode() : SandboxRootTest("qbp") {}
  void SetUp() override {
    SandboxRootTest::SetUp();
    // A skip in the base class only returns from the base's SetUp, so it has to be checked again
    // before going on.
    if (IsSkipped()) return;
    fs::create_directory(root_ / "documents");
    ::chmod((root_ / "documents").c_str(), 0755);
  }
  // Puts a document into the sandbox and returns its path for --path. The chmod makes the mode
  // 0644 whatever the umask is.
  std::string document(const std::string& name, const std::string& contents) {
    const fs::path path = root_ / "documents" / name;
    qb::testing::writeFile(path, contents);
    ::chmod(path.c_str(), 0644);
    return path.string();
  }
};

TEST_F(ProfilesPasscode, TheSampleInstallsAndRemovesAndThePolicyFilesFollow) {
  const std::string sample = document("passcode.qbprofile", text(kSample));
  const fs::path dropIn = root_ / "etc/security/pwquality.conf.d/quorbis.conf";
  // The administrator's own faillock settings come back as they were.
  const std::string faillockBefore = "# local settings\ndeny = 3\neven_deny_root\n";
  // Has to be there before the installation, which must merge its settings into this file and
  // remember the old contents for the removal.
  qb::testing::writeFile(root_ / "etc/security/faillock.conf", faillockBefore);
  const ProgramOutcome installed =
      profiles({"install", "--root", root_.string(), "--path", sample});
  ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
  const std::string quality = text(dropIn);
  // Each line is matched with its newline, so "minlen = 12" is not satisfied by 120. In pwquality
  // a negative credit is a required count: -1 asks for at least one such character.
  for (const char* line :
       {"minlen = 12\n", "ocredit = -1\n", "dcredit = -1\n", "maxrepeat = 3\n"}) {
    EXPECT_TRUE(contains(quality, line)) << quality;
  }
  const std::string faillock = text(root_ / "etc/security/faillock.conf");
  // Shows the merge: deny goes from 3 to 5 in its place, the comment and even_deny_root are kept,
  // and the two settings the file lacked are added at the end.
  EXPECT_EQ(faillock,
            "# local settings\ndeny = 5\neven_deny_root\nfail_interval = 900\nunlock_time = 900\n");
  // This file and login.defs did not exist before, so their whole contents come from the profile:
  // a history of 5 and a maximum age of 90 days.
  EXPECT_EQ(text(root_ / "etc/security/pwhistory.conf"), "remember = 5\n");
  EXPECT_EQ(text(root_ / "etc/login.defs"), "PASS_MAX_DAYS\t90\n");

  const ProgramOutcome removed = profiles(
      {"remove", "--root", root_.string(), "--identifier", "org.quorbis.examples.passcode-policy"});
  ASSERT_EQ(removed.status, 0) << removed.err << removed.out;
  EXPECT_FALSE(fs::exists(dropIn));
  // A file that was there before is restored byte for byte, while the files the installation
  // created are deleted.
  EXPECT_EQ(text(root_ / "etc/security/faillock.conf"), faillockBefore);
  EXPECT_FALSE(fs::exists(root_ / "etc/security/pwhistory.conf"));
  EXPECT_FALSE(fs::exists(root_ / "etc/login.defs"));
}

TEST_F(ProfilesPasscode, AValueOfTheWrongKindOrOutOfRangeIsRefusedWithItsKey) {
  struct Case {
    const char* key;
    const char* good;
    const char* bad;
    const char* message;
  };
  // Covers both sides of a range (-4 is below 0, 100000 is above 730) and values of the wrong
  // type. The string "5" is refused although it reads as a number.
  const Case cases[] = {
      {"minLength", "<integer>12</integer>", "<integer>-4</integer>", "must be from 0 to 128"},
      {"pinHistory", "<integer>5</integer>", "<string>5</string>", "must be a whole number"},
      {"maxPINAgeInDays", "<integer>90</integer>", "<integer>100000</integer>",
       "must be from 0 to 730"},
      {"allowSimple", "<false/>", "<string>no</string>", "must be a boolean"},
  };
  for (const Case& c : cases) {
    std::string sample = text(kSample);
    // Has to match the sample's layout exactly: the value on the next line after three tabs.
    const std::string good = std::string("<key>") + c.key + "</key>\n\t\t\t" + c.good;
    // Reports a reformatted sample by key. Without it, replace would get npos as its position and
    // throw.
    ASSERT_NE(sample.find(good), std::string::npos) << c.key;
    sample.replace(sample.find(good), good.size(), std::string("<key>") + c.key + "</key>" + c.bad);
    const ProgramOutcome refused = profiles({"install", "--root", root_.string(), "--path",
                                             document(std::string(c.key) + ".qbprofile", sample)});
    EXPECT_NE(refused.status, 0) << c.key;
    // The key must appear in quotes directly before the reason, for example "minLength" must be
    // from 0 to 128.
    EXPECT_TRUE(contains(refused.err, std::string("\"") + c.key + "\" " + c.message))
        << refused.out << refused.err;
  }
  // Checked after all four refusals on the same root: none of them may have written a policy file.
  // This test puts no faillock.conf there itself.
  EXPECT_FALSE(fs::exists(root_ / "etc/security/pwquality.conf.d/quorbis.conf"));
  EXPECT_FALSE(fs::exists(root_ / "etc/security/faillock.conf"));
}

}  // namespace
}  // namespace qb::profiles
