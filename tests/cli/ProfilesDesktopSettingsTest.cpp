// The managed desktop settings through quorbis-profiles on a sandbox root: the dconf and
// browser-policy samples installed for the device and for a user reach the dconf databases and
// the browsers' policy files through their plug-ins, read back with dconf itself, and go again
// with their profiles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "SandboxCommands.h"
#include "support/DconfProfiles.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOutcome;
using testing::contains;
using testing::profiles;

// QUORBIS_SOURCE_DIR comes from the build, so the test reads the examples kept in the source tree.
// The expected strings below repeat their values: changing a setting in an example means changing
// the expectation too.
const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";
// Both identifiers have to equal the PayloadIdentifier inside the samples, since the removals at
// the end look the profiles up by them. The lock file and the Chrome policy file checked below
// also carry them in their names.
constexpr const char* kDesktopId = "org.quorbis.examples.desktop-settings";
constexpr const char* kBrowserId = "org.quorbis.examples.browser-policies";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error,
// so a missing file shows up as a failed comparison with the expected text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adds to the sandbox root a folder with copies of the two samples, so that a test can hand them
// to the program, or write a changed revision beside them, without touching the source tree.
class ProfilesDesktopSettings : public testing::SandboxRootTest {
 protected:
  ProfilesDesktopSettings() : SandboxRootTest("qbd") {}
  void SetUp() override {
    SandboxRootTest::SetUp();
    // GTEST_SKIP returns only from the function that contains it, so a skip in the base SetUp
    // comes back here and the rest must be left out explicitly.
    if (IsSkipped()) return;
    documents_ = root_ / "documents";
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), 0755);
    // The modes are set by hand after each copy, so the rights do not depend on the umask or on
    // the mode the sample has in the source tree.
    for (const char* name : {"desktop-settings.qbprofile", "browser-policies.qbprofile"}) {
      fs::copy_file(kExamples / name, documents_ / name);
      ::chmod((documents_ / name).c_str(), 0644);
    }
  }
  std::string document(const std::string& name) const { return (documents_ / name).string(); }

  // Asks the real dconf program what it resolves under the named dconf profile, instead of
  // trusting the files the plug-in wrote. Groups are printed relative to the dumped path:
  // /org/gnome/desktop/session/idle-delay appears as idle-delay under [session].
  std::string dump(const std::string& profile) {
    return qb::testing::inDconfSession(root_, profile, "/usr/bin/dconf",
                                       {"dump", "/org/gnome/desktop/"});
  }

  fs::path documents_;
};

// The steps share one root and build on each other: show, install for the device and for nobody,
// replace, restore, refuse, remove. A step moved or dropped changes the state the later
// expectations rely on.
TEST_F(ProfilesDesktopSettings, TheSamplesReachDconfAndTheBrowsersAndGoWithTheirProfiles) {
  const std::string root = root_.string();
  const ProgramOutcome shown = profiles({"show", "--path", document("desktop-settings.qbprofile")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "dconf settings, mandatory")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "/org/gnome/desktop/session/idle-delay = uint32 300 (locked)"));
  const ProgramOutcome shownBrowser =
      profiles({"show", "--path", document("browser-policies.qbprofile")});
  // For the browser sample only the names of the Firefox policies are expected here; their values
  // are checked in the written policy file further down.
  EXPECT_TRUE(contains(shownBrowser.out, "Firefox policies: Homepage, PasswordManagerEnabled"))
      << shownBrowser.out;
  // The JSON form carries the same lines, on the payload they describe.
  for (const auto& [name, sets] :
       {std::pair{"desktop-settings.qbprofile",
                  "\"sets\": [\"dconf settings, mandatory\", "},
        std::pair{"desktop-settings.qbprofile",
                  ", \"/org/gnome/desktop/session/idle-delay = uint32 300 (locked)\"]}"},
        std::pair{"browser-policies.qbprofile",
                  "\"sets\": [\"browser policies\", "
                  "\"Firefox policies: Homepage, PasswordManagerEnabled\""}}) {
    const ProgramOutcome json = profiles({"show", "--json", "--path", document(name)});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, sets)) << json.out;
  }

  for (const char* name : {"desktop-settings.qbprofile", "browser-policies.qbprofile"}) {
    const ProgramOutcome installed =
        profiles({"install", "--root", root, "--path", document(name)});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }
  // The same document goes in a second time, now for one user. The two installations share an
  // identifier but are kept apart, which the separate removals at the end depend on.
  const ProgramOutcome mine = profiles({"install", "--root", root, "--user", "nobody", "--path",
                                        document("desktop-settings.qbprofile")});
  ASSERT_EQ(mine.status, 0) << mine.err;

  // Values are in GVariant text form, so the string keeps its quotes and the number its uint32
  // type. One text serves both dumps because both installations come from the same sample.
  const std::string expected =
      "[background]\npicture-uri='file:///usr/share/backgrounds/quorbis-examples.png'\n\n"
      "[session]\nidle-delay=uint32 300\n";
  EXPECT_EQ(dump("user"), expected);
  EXPECT_EQ(dump("quorbis-user-65534"), expected);
  // A path listed under locks/ keeps dconf from using the user's own value for that key, which is
  // what makes the setting mandatory. Both keys of the sample must be there, one to a line.
  EXPECT_EQ(
      slurp(root_ / "etc/dconf/db/quorbis.d/locks/0000-org.quorbis.examples.desktop-settings"),
      "/org/gnome/desktop/background/picture-uri\n/org/gnome/desktop/session/idle-delay\n");
  // The line break and indentation are part of the searched text, so a change in how the JSON is
  // laid out fails here even when the policy itself is right.
  EXPECT_TRUE(contains(slurp(root_ / "etc/firefox/policies/policies.json"),
                       "\"Homepage\": {\n      \"URL\": \"https://intranet.example.org/\""));
  EXPECT_TRUE(fs::exists(root_ / "etc/opt/chrome/policies/managed/"
                                 "quorbis-org.quorbis.examples.browser-policies.json"));

  // A new revision replaces the old one's settings: what it no longer sets is gone.
  {
    // The revision is made by editing the sample's text, which leaves its identifier as it was;
    // that is why installing it replaces the profile instead of adding another.
    std::string revision = slurp(document("desktop-settings.qbprofile"));
    const std::string wallpaper =
        "\t\t\t\t<key>/org/gnome/desktop/background/picture-uri</key>\n"
        "\t\t\t\t<string>'file:///usr/share/backgrounds/quorbis-examples.png'</string>\n";
    // The block must match down to its tabs. Without this check a reformatted sample would hand
    // npos to replace, which throws std::out_of_range instead of giving a readable failure.
    ASSERT_NE(revision.find(wallpaper), std::string::npos);
    revision.replace(revision.find(wallpaper), wallpaper.size(), "");
    // "uint32 300" is ten characters long, so the whole value is swapped for uint32 600.
    revision.replace(revision.find("uint32 300"), 10, "uint32 600");
    qb::testing::writeFile(documents_ / "revision.qbprofile", revision);
    ::chmod((documents_ / "revision.qbprofile").c_str(), 0644);
    const ProgramOutcome replaced =
        profiles({"install", "--root", root, "--path", document("revision.qbprofile")});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(dump("user"), "[session]\nidle-delay=uint32 600\n");
    // A keyfile left behind by the replaced revision would make this three.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "etc/dconf/db/quorbis.d"),
                            fs::directory_iterator()),
              2);  // the one keyfile and locks/
    // Puts the original settings back, so that the device is again in the state `expected`
    // describes.
    const ProgramOutcome back =
        profiles({"install", "--root", root, "--path", document("desktop-settings.qbprofile")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(dump("user"), expected);
  }

  const ProgramOutcome status = profiles({"status", "--root", root});
  // The line break at the end matters: without it the path of the user's database,
  // quorbis-user-65534, would match as well and hide a missing device database.
  EXPECT_TRUE(contains(status.out, "/etc/dconf/db/quorbis\n")) << status.out;
  EXPECT_TRUE(contains(status.out, "/etc/dconf/db/quorbis-user-65534\n"));
  EXPECT_TRUE(contains(status.out, "/etc/firefox/policies/policies.json\n"));

  // Browser policies are the machine's: a user's installation is refused.
  const ProgramOutcome refused = profiles({"install", "--root", root, "--user", "nobody", "--path",
                                           document("browser-policies.qbprofile")});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.err, "apply to the whole device")) << refused.err;

  // Without --user the removal concerns the device's installation, so nobody's copy of the desktop
  // profile has to survive this loop.
  for (const char* id : {kDesktopId, kBrowserId}) {
    const ProgramOutcome removed = profiles({"remove", "--root", root, "--identifier", id});
    ASSERT_EQ(removed.status, 0) << removed.err;
  }
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis"));
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/profile/user"));
  EXPECT_FALSE(fs::exists(root_ / "etc/firefox/policies/policies.json"));
  EXPECT_FALSE(fs::exists(root_ / "etc/chromium/policies/managed/"
                                  "quorbis-org.quorbis.examples.browser-policies.json"));
  // The user's settings stay until their own profile goes.
  EXPECT_EQ(dump("quorbis-user-65534"), expected);
  // The same identifier as in the loop above, this time with --user, which selects the remaining
  // installation.
  const ProgramOutcome removedMine =
      profiles({"remove", "--root", root, "--user", "nobody", "--identifier", kDesktopId});
  ASSERT_EQ(removedMine.status, 0) << removedMine.err;
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/profile/quorbis-user-65534"));
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis-user-65534"));
}

}  // namespace
}  // namespace qb::profiles
