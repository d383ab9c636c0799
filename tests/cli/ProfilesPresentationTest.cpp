// What the plug-ins say of each payload, through quorbis-profiles on a sandbox root: show prints
// the display information, missing fields and warnings (and --json carries them), and install
// refuses a profile whose plug-in still needs a required field.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "RunProgram.h"
#include "SandboxCommands.h"
#include "support/TempRoot.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::profiles;

const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";

class ProfilesPresentation : public testing::SandboxRootTest {
 protected:
  ProfilesPresentation() : SandboxRootTest("qbp") {}
  std::string sample(const char* name) const { return (kExamples / name).string(); }
};

TEST_F(ProfilesPresentation, ShowPrintsWhatTheOwningPlugInsSay) {
  const auto shown = profiles(
      {"show", "--root", root_.string(), "--path", sample("removal-password-missing.qbprofile")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "Shown as:               Removal Password")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "Password: not set")) << shown.out;
  EXPECT_TRUE(
      contains(shown.out, "Missing field:          Password (key RemovalPassword, required)"))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "Warning:                Removal needs the password"))
      << shown.out;

  const auto json = profiles(
      {"show", "--json", "--root", root_.string(), "--path", sample("removal-password.qbprofile")});
  ASSERT_EQ(json.status, 0) << json.err;
  // The password is set here: nothing is missing, and its value never shows.
  EXPECT_TRUE(contains(json.out, R"("Details": [{"Title": "Password", "Value": "set"}])"))
      << json.out;
  EXPECT_TRUE(contains(json.out, R"("missingFields": null, "warnings": [{"ProfileUUID": )"))
      << json.out;
  EXPECT_FALSE(contains(json.out, "quorbis-demo\""));

  const auto quiet = profiles({"show", "--no-plugins", "--root", root_.string(), "--path",
                               sample("removal-password-missing.qbprofile")});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_FALSE(contains(quiet.out, "Missing field"));
  // Nothing the commands started is left running.
  EXPECT_TRUE(testing::sandboxProcesses(root_.string()).empty());
}

TEST_F(ProfilesPresentation, InstallRefusesAProfileWithARequiredFieldMissing) {
  const auto refused = profiles({"install", "--json", "--root", root_.string(), "--path",
                                 sample("removal-password-missing.qbprofile")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.out, R"(a required field is still missing: \"Password\" (key )"
                                    R"(RemovalPassword) of payload 5B0E2C9A-)"))
      << refused.out;
  const auto listed = profiles({"list", "--root", root_.string()});
  EXPECT_FALSE(contains(listed.out, "removal-password-missing")) << listed.out;
}

}  // namespace
}  // namespace qb::profiles
