// The extension policy end to end on a sandbox root: quorbis-profiles installs a profile with an
// extension payload, the plug-in turns it into the device's extension settings, "extensions
// check" answers from them, and removing the profile takes the rules away again.
#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "SandboxCommands.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::profiles::testing::contains;
using qb::profiles::testing::profiles;
using qb::testing::ProgramOutcome;

constexpr const char* kWidget = "org.quorbis.examples.widget";
constexpr const char* kOther = "org.quorbis.examples.clock";
// The UUID that a denial is expected to name, so that a reader can tell which payload denied the
// extension.
constexpr const char* kRulesPayload = "A41D2C6B-8E0F-4B7A-93C5-6D1E2F3A4B5C";

// Writes an extension's description into `folder` as a plist named after its identifier. It
// returns nothing because ASSERT_TRUE can be used just in functions returning void.
void describe(const fs::path& folder, const char* identifier) {
  fs::create_directories(folder);
  auto xml = qb::plist::writeXml(qb::plist::Value(qb::plist::Dictionary{
      {"Identifier", identifier}, {"ExtensionPoint", "com.zorvane.widgets"}}));
  ASSERT_TRUE(xml);
  const fs::path file = folder / (std::string(identifier) + ".plist");
  qb::testing::writeFile(file, std::string(xml->begin(), xml->end()));
  ::chmod(file.c_str(), 0644);
}

// Two extensions are described in the sandbox, one that the example policy lets through and one
// that it does not mention by name.
class ProfilesExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    describe(root_ / "usr/share/quorbis/extensions", kWidget);
    describe(root_ / "usr/share/quorbis/extensions", kOther);
    // A copy in the sandbox with its own mode, so the example in the source tree is left as it is.
    document_ = root_ / "extension-policy.qbprofile";
    fs::copy_file(fs::path(QUORBIS_SOURCE_DIR) / "examples/extension-policy.qbprofile", document_);
    ::chmod(document_.c_str(), 0644);
  }
  void TearDown() override {
    // A skipped test started nothing, so there is nothing to stop.
    if (IsSkipped()) return;
    for (pid_t pid : qb::profiles::testing::sandboxProcesses(root())) ::kill(pid, SIGKILL);
  }
  std::string root() const { return root_.string(); }
  // Asks for the text form; the exit status is 0 for an allowed extension and 1 for a denied one.
  ProgramOutcome check(const char* identifier) {
    return profiles({"extensions", "check", identifier, "--root", root()});
  }

  qb::testing::TempRoot root_{"qbp"};
  fs::path document_;
};

TEST_F(ProfilesExtensions, InstallCheckRemoveCheckAgain) {
  // Allowed while no profile is installed, so the denial further down can come from the profile
  // alone.
  EXPECT_EQ(check(kOther).status, 0);

  const ProgramOutcome installed =
      profiles({"install", "--root", root(), "--path", document_.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_TRUE(fs::exists(root_ / "var/db/Quorbis/Settings/com.zorvane.managed.Pellix.plist"));

  // The policy has three outcomes here: the clock is denied without being listed, the widget is
  // allowed, and the tracker is denied by name. The tracker has no description in this root, so
  // the rules answer for an identifier that is not installed.
  const ProgramOutcome denied = check(kOther);
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  EXPECT_TRUE(contains(denied.out, "implicitly denied")) << denied.out;
  EXPECT_TRUE(contains(denied.out, kRulesPayload)) << denied.out;
  EXPECT_EQ(check(kWidget).status, 0);
  const ProgramOutcome listed =
      profiles({"extensions", "check", "org.quorbis.examples.tracker", "--json", "--root", root()});
  EXPECT_EQ(listed.status, 1);
  EXPECT_TRUE(contains(listed.out, R"("reason": "on the denied list")")) << listed.out;

  const ProgramOutcome removed = profiles(
      {"remove", "--root", root(), "--identifier", "org.quorbis.examples.extension-policy"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  // The same question as before the install has to give the same answer again, which it would not
  // if the settings file kept the removed rules.
  const ProgramOutcome again = check(kOther);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(contains(again.out, "no rule denies it")) << again.out;
}

// Malformed commands end with 2: no action, no identifier, an unknown option. The last command is
// well formed but names a user that does not exist, which is told apart by 4.
TEST_F(ProfilesExtensions, BadInvocationsAreUsageErrorsAndUnknownUsersNotFound) {
  EXPECT_EQ(profiles({"extensions", "--root", root()}).status, 2);
  EXPECT_EQ(profiles({"extensions", "check", "--root", root()}).status, 2);
  EXPECT_EQ(profiles({"extensions", "check", kOther, "--bogus"}).status, 2);
  EXPECT_EQ(profiles({"extensions", "check", kOther, "--user", "no-such-user", "--root", root()})
                .status,
            4);
}

}  // namespace
