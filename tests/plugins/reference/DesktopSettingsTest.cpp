// The desktop-settings plug-ins' checks and files on a temporary root: dconf databases compiled
// by the real dconf and read back with "dconf dump", and the browsers' policy files.
#include <quorbis/foundation/ProcessSpawn.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "BrowserPolicies.h"
#include "DconfSettings.h"
#include "support/DconfProfiles.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace desktop = qb::desktop;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// A file that cannot be opened reads as an empty string, so the tests ask fs::exists when a file
// must be gone.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Settings is present even when empty; Locks and Mandatory appear when asked for, so the checks
// see a payload as small as the case needs.
Dictionary dconfPayload(Dictionary settings, Array locks = {}, bool mandatory = false) {
  Dictionary payload{{"PayloadType", std::string(desktop::kDconfPayloadType)},
                     {"Settings", std::move(settings)}};
  if (!locks.empty()) payload.set("Locks", std::move(locks));
  if (mandatory) payload.set("Mandatory", true);
  return payload;
}

// Fixture with a temporary root per test, in which a test schema is compiled before the test body.
// Tests apply settings through apply or applyBrowserPolicies and then look at the result from
// outside: as file text, or through dconf and gsettings run on that root. An empty error string
// means success.
class DesktopSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/dconf")) << "scripts/setup installs dconf-cli";
    // A schema of our own, so that type checks do not depend on what the machine has.
    const fs::path schemas = root_ / "usr/share/glib-2.0/schemas";
    fs::create_directories(schemas);
    fs::copy_file(fs::path(QUORBIS_TEST_FIXTURES) / "desktop/org.quorbis.test.gschema.xml",
                  schemas / "org.quorbis.test.gschema.xml");
    // glib-compile-schemas turns the XML into gschemas.compiled in the same folder, the form
    // GSettings reads; the XML alone would have no effect.
    qb::process::SpawnOptions compile;
    compile.program = "/usr/bin/glib-compile-schemas";
    compile.arguments = {schemas.string()};
    auto ran = qb::process::runCapturingOutput(compile, 4096);
    ASSERT_TRUE(ran && ran->exitStatus == 0);
  }

  // Dumps from the top what the profile's databases hold together, with groups and keys in sorted
  // order, which lets the tests compare whole texts.
  std::string dump(const std::string& profile) {
    return qb::testing::inDconfSession(root_, profile, "/usr/bin/dconf", {"dump", "/"});
  }

  // What a session's GSettings answers for `key` of the test schema: "get" (its value) or
  // "writable" ("false" when it is locked).
  std::string gsettings(const std::string& profile, const char* question, const std::string& key) {
    // The backend is named because GSettings may otherwise choose another, and the schema folder
    // because the test schema is not in the system's.
    return qb::testing::inDconfSession(
        root_, profile, "/usr/bin/gsettings", {question, "org.quorbis.test.session", key},
        {"GSETTINGS_BACKEND=dconf",
         "GSETTINGS_SCHEMA_DIR=" + (root_ / "usr/share/glib-2.0/schemas").string()});
  }
  std::string writable(const std::string& profile, const std::string& key) {
    return gsettings(profile, "writable", key);
  }

  // An empty scope means the whole device and a number the user of that id. The shares go in order
  // of installation, since a later one wins a key both set.
  std::string apply(const desktop::DconfScope& scope, const std::vector<desktop::ProfileShare>& p) {
    return desktop::applyDconfSettings(scope, desktop::composeDconfKeyfiles(p));
  }

  // gtest makes a new fixture per test, so a test finds the root empty but for the schema.
  qb::testing::TempRoot root_{"qbdesk"};
};

// A path needs a leading slash, at least two parts, no empty part and no trailing slash. Its
// folder becomes a group header in a keyfile, where a ] would end the header early, and a line
// break in a value could start a group of its own. Without a schema for the key its value is
// checked as GVariant text; with one, its type and range are checked as well.
TEST_F(DesktopSettings, DconfPayloadsAreCheckedKeyByKey) {
  struct Case {
    Dictionary payload;
    std::string error;  // a part of the refusal; empty: accepted
  } cases[] = {
      {dconfPayload({{"/org/gnome/desktop/background/picture-uri", "'file:///a.png'"}}), ""},
      {dconfPayload({{"/org/quorbis/test/session/idle-delay", "300"}}), ""},
      {dconfPayload({}, Array{"/org/quorbis/test/session/mode"}), ""},
      {dconfPayload({{"org/no/leading-slash", "1"}}), "\"org/no/leading-slash\", which is not"},
      {dconfPayload({{"/org/trailing/", "1"}}), "\"/org/trailing/\", which is not"},
      {dconfPayload({{"/org//empty", "1"}}), "\"/org//empty\", which is not"},
      {dconfPayload({{"/org/a]b/k", "1"}}), "\"/org/a]b/k\", which is not"},
      {dconfPayload({{"/single", "1"}}), "\"/single\", which is not"},
      {dconfPayload({{"/org/a/k", "uint32"}}), "sets \"/org/a/k\" to a value that is no GVariant"},
      {dconfPayload({{"/org/a/k", "'x' trailing"}}), "sets \"/org/a/k\" to a value that is no"},
      {dconfPayload({{"/org/a/k", "1\n[org/evil]\nk=2"}}),
       "\"/org/a/k\" to a value that holds a control"},
      {dconfPayload({{"/org/a/k", 7}}), "\"/org/a/k\" to a value that is not GVariant text"},
      {dconfPayload({{"/org/quorbis/test/session/idle-delay", "'soon'"}}),
       "\"/org/quorbis/test/session/idle-delay\" to a value that is no GVariant text of the "
       "schema's type u"},
      {dconfPayload({{"/org/quorbis/test/session/mode", "'frantic'"}}),
       "\"/org/quorbis/test/session/mode\" to a value that is outside the range"},
      {dconfPayload({}, Array{"/org/a/k\n"}), "locks \"/org/a/k?\", which is not"},
      {Dictionary{{"Settings", Array{}}}, "not a dictionary"},
      {Dictionary{}, "neither"},
  };
  for (const Case& c : cases) {
    const desktop::DconfCheck check = desktop::checkDconfPayload(c.payload);
    SCOPED_TRACE(check.error + " / expected: " + c.error);
    if (c.error.empty()) {
      EXPECT_EQ(check.error, "");
    } else {
      EXPECT_NE(check.error.find(c.error), std::string::npos);
    }
  }
  // A value is written in its canonical typed form: what the schema says the key is.
  const desktop::DconfCheck typed =
      desktop::checkDconfPayload(dconfPayload({{"/org/quorbis/test/session/idle-delay", "300"}}));
  ASSERT_EQ(typed.keys.size(), 1u);
  // Bare 300 would read as int32 in GVariant text; the schema's type u makes it uint32, and the
  // prefix keeps that type in the keyfile.
  EXPECT_EQ(typed.keys[0].value, "uint32 300");
}

TEST_F(DesktopSettings, DeviceSettingsComposeCompileAndGoAwayWithTheLastProfile) {
  // The machine's own profile: its lines stay, in order.
  const std::string machineProfile = "user-db:user\nsystem-db:local\n";
  qb::testing::writeFile(root_ / "etc/dconf/profile/user", machineProfile);

  const desktop::ProfileShare older{
      "org.example.older",
      {dconfPayload({{"/org/quorbis/test/session/idle-delay", "300"},
                     {"/org/gnome/desktop/background/picture-uri", "'file:///old.png'"}},
                    Array{"/org/quorbis/test/session/idle-delay"})}};
  // The newer share repeats picture-uri to test which one wins. Its second payload is Mandatory,
  // which locks the key it sets, mode, without a Locks list.
  const desktop::ProfileShare newer{
      "org.example.newer",
      {dconfPayload({{"/org/gnome/desktop/background/picture-uri", "'file:///new.png'"}}),
       dconfPayload({{"/org/quorbis/test/session/mode", "'busy'"}}, {}, true)}};
  ASSERT_EQ(apply({}, {older, newer}), "");
  // dconf takes a key from the first database that holds it, so the line goes after user-db,
  // leaving unlocked keys to the user, and before local, above the machine's own defaults. A lock
  // in a system database reverses this for its key.
  EXPECT_EQ(slurp(root_ / "etc/dconf/profile/user"),
            "user-db:user\nsystem-db:quorbis\nsystem-db:local\n");
  // The later installation wins a key; locks add up.
  EXPECT_EQ(dump("user"),
            "[org/gnome/desktop/background]\npicture-uri='file:///new.png'\n\n"
            "[org/quorbis/test/session]\nidle-delay=uint32 300\nmode='busy'\n");
  EXPECT_EQ(gsettings("user", "get", "idle-delay"), "uint32 300\n");
  EXPECT_EQ(writable("user", "idle-delay"), "false\n");
  EXPECT_EQ(writable("user", "mode"), "false\n");
  EXPECT_EQ(
      fs::directory_iterator(root_ / "etc/dconf/db/quorbis.d/locks") == fs::directory_iterator(),
      false);

  // Removing the newer profile leaves what the older one says, and its lock only.
  ASSERT_EQ(apply({}, {older}), "");
  // The old picture returns because the database is composed anew from the remaining share, not
  // edited.
  EXPECT_EQ(dump("user"),
            "[org/gnome/desktop/background]\npicture-uri='file:///old.png'\n\n"
            "[org/quorbis/test/session]\nidle-delay=uint32 300\n");
  EXPECT_EQ(writable("user", "mode"), "true\n");

  // The last removal leaves the machine's dconf files as they were.
  ASSERT_EQ(apply({}, {}), "");
  EXPECT_EQ(slurp(root_ / "etc/dconf/profile/user"), machineProfile);
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis"));
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis.d"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "etc/dconf/db"), fs::directory_iterator()),
            0);
}

TEST_F(DesktopSettings, UserSettingsRankAboveTheDeviceAndTheirProfileGoesWithThem) {
  const desktop::ProfileShare device{
      "org.example.device",
      {dconfPayload({{"/org/quorbis/test/session/idle-delay", "300"},
                     {"/org/quorbis/test/session/mode", "'calm'"}})}};
  const desktop::ProfileShare mine{
      "org.example.mine", {dconfPayload({{"/org/quorbis/test/session/idle-delay", "900"}})}};
  ASSERT_EQ(apply({}, {device}), "");
  // 65534 is the user's id and gives a database and a profile of its own, named after it.
  ASSERT_EQ(apply({65534}, {mine}), "");
  // No default profile on the machine: one is made, and goes with the device's last settings.
  EXPECT_EQ(slurp(root_ / "etc/dconf/profile/user").find("user-db:user\nsystem-db:quorbis\n") !=
                std::string::npos,
            true);
  // The user's database stands before the device's, so 900 hides the device's 300, while mode,
  // which the user does not set, falls through to 'calm'.
  const std::string userProfile = slurp(root_ / "etc/dconf/profile/quorbis-user-65534");
  EXPECT_NE(userProfile.find("user-db:user\nsystem-db:quorbis-user-65534\nsystem-db:quorbis\n"),
            std::string::npos)
      << userProfile;
  EXPECT_EQ(dump("quorbis-user-65534"),
            "[org/quorbis/test/session]\nidle-delay=uint32 900\nmode='calm'\n");

  // The device's settings go; the user's profile no longer names their database.
  ASSERT_EQ(apply({}, {}), "");
  // Applying to the device also rewrites the user's profile. With the device's database gone, a
  // line that still named it would point at a missing file, and mode is no longer set.
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/profile/user"));
  EXPECT_EQ(slurp(root_ / "etc/dconf/profile/quorbis-user-65534").find("system-db:quorbis\n"),
            std::string::npos);
  EXPECT_EQ(dump("quorbis-user-65534"), "[org/quorbis/test/session]\nidle-delay=uint32 900\n");

  ASSERT_EQ(apply({65534}, {}), "");
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/profile/quorbis-user-65534"));
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis-user-65534"));
}

TEST_F(DesktopSettings, AFailedCompileLeavesThePreviousDatabaseInForce) {
  const desktop::ProfileShare good{
      "org.example.good", {dconfPayload({{"/org/quorbis/test/session/idle-delay", "300"}})}};
  ASSERT_EQ(apply({}, {good}), "");
  const std::string database = slurp(root_ / "etc/dconf/db/quorbis");
  const auto keyfiles = desktop::composeDconfKeyfiles({good});
  std::vector<desktop::DconfKeyfile> broken = keyfiles;
  // The good keyfile stays in the set, so the unclosed group header alone makes the compile fail.
  broken.push_back({"0001-broken", "[org/unclosed\nkey=1\n", ""});
  const std::string failed = desktop::applyDconfSettings({}, broken);
  EXPECT_NE(failed.find("did not compile"), std::string::npos) << failed;
  // Both results of the earlier apply must survive: the compiled database byte for byte and the
  // keyfile folder without the new file. Otherwise a later compile would meet the broken file
  // again.
  EXPECT_EQ(slurp(root_ / "etc/dconf/db/quorbis"), database);
  EXPECT_FALSE(fs::exists(root_ / "etc/dconf/db/quorbis.d/0001-broken"));
  EXPECT_EQ(dump("user"), "[org/quorbis/test/session]\nidle-delay=uint32 300\n");
  // Nothing of the attempt is left beside the databases.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "etc/dconf/db")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorbis", "quorbis.d"}));
}

TEST_F(DesktopSettings, FilesAreNeverWrittenThroughLinks) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root_ / "etc/dconf");
  // The link stands for a folder on the path, not for the file itself, so a check of the last
  // component alone would miss it.
  fs::create_directory_symlink(elsewhere, root_ / "etc/dconf/db");
  const desktop::ProfileShare share{"org.example.a", {dconfPayload({{"/org/a/k", "1"}})}};
  EXPECT_NE(apply({}, {share}), "");
  fs::create_directories(root_ / "etc/firefox");
  fs::create_directory_symlink(elsewhere, root_ / "etc/firefox/policies");
  desktop::BrowserPolicyFiles files;
  files.firefox.set("DisableTelemetry", true);
  EXPECT_NE(desktop::applyBrowserPolicies(files), "");
  EXPECT_EQ(fs::directory_iterator(elsewhere), fs::directory_iterator());
}

// An empty dictionary leaves its key out, so a case for one browser does not touch the other.
Dictionary browserPayload(Dictionary firefox, Dictionary chromium) {
  Dictionary payload{{"PayloadType", std::string(desktop::kBrowserPolicyPayloadType)}};
  if (!firefox.empty()) payload.set("Firefox", std::move(firefox));
  if (!chromium.empty()) payload.set("Chromium", std::move(chromium));
  return payload;
}

TEST_F(DesktopSettings, BrowserPolicyValuesMustHaveAJsonForm) {
  // Property lists can hold data, dates and NaN, for which JSON has no form, so these are refused
  // when checked. A policy name may not hold a space, and a nested key with a quote is refused:
  // x": 1, "y written unescaped would read as two members.
  struct Case {
    Dictionary payload;
    std::string error;
  } cases[] = {
      {browserPayload({{"Homepage", Dictionary{{"URL", "https://example.org"}, {"Locked", true}}}},
                      {{"HomepageLocation", "https://example.org"}}),
       ""},
      {browserPayload({{"Certificate", qb::plist::Data(std::string_view("ab"))}}, {}),
       "policy \"Certificate\" to a value without a JSON form (data has no JSON form"},
      {browserPayload({}, {{"When", qb::plist::Date{0}}}), "policy \"When\" to a value without"},
      {browserPayload({{"Bad Name", 1}}, {}), "\"Bad Name\", which is not a policy name"},
      {browserPayload({{"Bookmarks", Dictionary{{"x\": 1, \"y", 2}}}}, {}),
       "policy \"Bookmarks\" with the key \"x\": 1, \"y\", which holds a quote"},
      {browserPayload({}, {{"Ratio", std::numeric_limits<double>::quiet_NaN()}}), "NaN"},
      {Dictionary{{"Firefox", "no"}}, "not a dictionary"},
      {Dictionary{}, "neither"},
  };
  for (const Case& c : cases) {
    const std::string error = desktop::checkBrowserPayload(c.payload);
    SCOPED_TRACE(error);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos);
    }
  }
}

TEST_F(DesktopSettings, BrowserPoliciesComposeIntoTheFilesTheBrowsersRead) {
  const desktop::ProfileShare older{
      "org.example.older",
      {browserPayload({{"DisableTelemetry", true}, {"Homepage", Dictionary{{"URL", "https://a"}}}},
                      {{"HomepageLocation", "https://a"}, {"PasswordManagerEnabled", false}})}};
  const desktop::ProfileShare newer{
      "org.example.newer",
      {browserPayload({{"Homepage", Dictionary{{"URL", "https://b"}}}},
                      {{"HomepageLocation", "https://b"}})}};
  // composeBrowserPolicies settles which share wins, and applyBrowserPolicies brings the files in
  // line with the result, removing those of ours that no longer belong.
  ASSERT_EQ(desktop::applyBrowserPolicies(desktop::composeBrowserPolicies({older, newer})), "");
  // Firefox reads one file, so both shares are merged into it: Homepage comes from the newer,
  // DisableTelemetry from the older.
  EXPECT_EQ(slurp(root_ / "etc/firefox/policies/policies.json"),
            "{\n  \"policies\": {\n    \"DisableTelemetry\": true,\n    \"Homepage\": {\n"
            "      \"URL\": \"https://b\"\n    }\n  }\n}\n");
  // The same files go to both folders. The older share loses HomepageLocation to the newer, so its
  // file is left with PasswordManagerEnabled.
  for (const char* folder : {"etc/chromium/policies/managed", "etc/opt/chrome/policies/managed"}) {
    // Each profile's file holds the policies it wins, so no two files disagree.
    EXPECT_EQ(slurp(root_ / folder / "quorbis-org.example.older.json"),
              "{\n  \"PasswordManagerEnabled\": false\n}\n");
    EXPECT_EQ(slurp(root_ / folder / "quorbis-org.example.newer.json"),
              "{\n  \"HomepageLocation\": \"https://b\"\n}\n");
  }
  // Identifiers that make the same file name still get a file each.
  const auto alike =
      desktop::composeBrowserPolicies({{"org.example/a", {browserPayload({}, {{"A", 1}})}},
                                       {"org.example_a", {browserPayload({}, {{"B", 2}})}}});
  ASSERT_EQ(alike.chromium.size(), 2u);
  EXPECT_NE(alike.chromium[0].name, alike.chromium[1].name);

  // A file of the machine's own in a managed folder is never touched.
  qb::testing::writeFile(root_ / "etc/chromium/policies/managed/site.json", "{}\n");

  // With the newer share gone the older one wins HomepageLocation again, so its file grows back to
  // two policies and the newer's is deleted.
  ASSERT_EQ(desktop::applyBrowserPolicies(desktop::composeBrowserPolicies({older})), "");
  EXPECT_EQ(slurp(root_ / "etc/chromium/policies/managed/quorbis-org.example.older.json"),
            "{\n  \"HomepageLocation\": \"https://a\",\n  \"PasswordManagerEnabled\": false\n}\n");
  EXPECT_FALSE(fs::exists(root_ / "etc/chromium/policies/managed/quorbis-org.example.newer.json"));

  ASSERT_EQ(desktop::applyBrowserPolicies(desktop::composeBrowserPolicies({})), "");
  EXPECT_FALSE(fs::exists(root_ / "etc/firefox/policies/policies.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "etc/firefox/policies"),
                          fs::directory_iterator()),
            0);
  // Our files carry the prefix quorbis-, and cleaning up leaves a file without it, such as
  // site.json, alone.
  EXPECT_EQ(slurp(root_ / "etc/chromium/policies/managed/site.json"), "{}\n");
  EXPECT_FALSE(
      fs::exists(root_ / "etc/opt/chrome/policies/managed/quorbis-org.example.older.json"));
}

// Sorted, since directory order is unspecified and the tests compare whole lists.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Skips the composing step: what is given here is already the merged result, with no Chromium
// files.
desktop::BrowserPolicyFiles firefoxPolicies(Dictionary policies) {
  desktop::BrowserPolicyFiles files;
  files.firefox = std::move(policies);
  return files;
}

// The machine's own policies.json is merged with the profiles' (theirs win per policy), kept
// aside meanwhile, and comes back byte for byte with the last of them.
TEST_F(DesktopSettings, TheMachinesOwnFirefoxPoliciesAreMergedAndComeBack) {
  const fs::path folder = root_ / "etc/firefox/policies";
  // Laid out unlike the files written by the code and with a member beside policies, so that a
  // rewritten file can be told from one put back byte for byte.
  const std::string own =
      "{ \"policies\": {\"DisableAppUpdate\": true, \"Homepage\": {\"URL\": \"https://own\"}},\n"
      "  \"comment\": \"the site's\" }\n";
  qb::testing::writeFile(folder / "policies.json", own);

  ASSERT_EQ(desktop::applyBrowserPolicies(firefoxPolicies(
                {{"Homepage", Dictionary{{"URL", "https://ours"}}}, {"DisableTelemetry", true}})),
            "");
  // Merging is per policy: Homepage is replaced as a whole in its old place, the new policy goes
  // last, and what stands beside policies is kept.
  EXPECT_EQ(slurp(folder / "policies.json"),
            "{\n  \"policies\": {\n    \"DisableAppUpdate\": true,\n    \"Homepage\": {\n"
            "      \"URL\": \"https://ours\"\n    },\n    \"DisableTelemetry\": true\n  },\n"
            "  \"comment\": \"the site's\"\n}\n");
  EXPECT_EQ(slurp(folder / "policies.json.machine-own"), own);

  // A recomposition starts again from the machine's own policies, not from what we wrote.
  ASSERT_EQ(desktop::applyBrowserPolicies(firefoxPolicies({{"DisableTelemetry", true}})), "");
  // Homepage has the machine's value again; had the merge started from the file in place, our
  // earlier value would have stayed.
  EXPECT_EQ(slurp(folder / "policies.json"),
            "{\n  \"policies\": {\n    \"DisableAppUpdate\": true,\n    \"Homepage\": {\n"
            "      \"URL\": \"https://own\"\n    },\n    \"DisableTelemetry\": true\n  },\n"
            "  \"comment\": \"the site's\"\n}\n");

  ASSERT_EQ(desktop::applyBrowserPolicies({}), "");
  EXPECT_EQ(slurp(folder / "policies.json"), own);
  // The kept copy goes with our last policy, so the folder is as it was at the start.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"policies.json"});

  // Put back and the marker not yet removed (an interrupted removal): the file is the machine's.
  ASSERT_EQ(desktop::applyBrowserPolicies(firefoxPolicies({{"DisableTelemetry", true}})), "");
  qb::testing::writeFile(folder / "policies.json", own);
  fs::remove(folder / "policies.json.machine-own");
  // The file is the machine's again and the copy is gone, so an apply without policies must
  // neither delete the file nor report a change.
  ASSERT_EQ(desktop::applyBrowserPolicies({}), "");
  EXPECT_EQ(slurp(folder / "policies.json"), own);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"policies.json"});
}

TEST_F(DesktopSettings, FirefoxPoliciesThatCannotBeMergedOrWereChangedAreLeftAsTheyAre) {
  const fs::path folder = root_ / "etc/firefox/policies";
  const auto ours = firefoxPolicies({{"DisableTelemetry", true}});
  // The four texts fail at different depths: a null inside the policies, policies of the wrong
  // type, a top level that is no object, and text cut short. Each error must name its reason.
  for (const auto& [own, why] : {
           std::pair{"{\"policies\": {\"Proxy\": null}}", "null has no property-list form"},
           std::pair{"{\"policies\": []}", "its \"policies\" is not a JSON object"},
           std::pair{"[]", "it is not a JSON object"},
           std::pair{"{\"policies\": {}", "the text ends inside an object"},
       }) {
    qb::testing::writeFile(folder / "policies.json", own);
    const std::string failed = desktop::applyBrowserPolicies(ours);
    EXPECT_NE(failed.find("machine's own Firefox policies, which cannot be merged"),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find(why), std::string::npos) << failed;
    // A refusal comes before the first change: the file is as it was and no copy was made beside
    // it.
    EXPECT_EQ(slurp(folder / "policies.json"), own);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"policies.json"});
    ASSERT_EQ(desktop::applyBrowserPolicies({}), "");
    EXPECT_EQ(slurp(folder / "policies.json"), own);
  }

  // A copy of the machine's file beside a policies.json it does not match, and no marker: whose
  // is which cannot be told, so neither is touched.
  const std::string own = "{\"policies\": {\"DisableAppUpdate\": true}}\n";
  // policies.json still holds the cut-off text from the loop's last round, so it differs from this
  // copy.
  qb::testing::writeFile(folder / "policies.json.machine-own", own);
  const std::string stray = desktop::applyBrowserPolicies(ours);
  EXPECT_NE(stray.find("does not match"), std::string::npos) << stray;
  EXPECT_EQ(slurp(folder / "policies.json.machine-own"), own);
  fs::remove(folder / "policies.json.machine-own");

  // Edited while ours are in force: neither overwritten nor replaced by the kept copy.
  qb::testing::writeFile(folder / "policies.json", own);
  ASSERT_EQ(desktop::applyBrowserPolicies(ours), "");
  const std::string edited = "{\"policies\": {\"DisableAppUpdate\": false}}\n";
  qb::testing::writeFile(folder / "policies.json", edited);
  // Both a new set of policies and the removal of ours must refuse, since either would lose the
  // edit.
  for (const auto& files : {ours, desktop::BrowserPolicyFiles{}}) {
    const std::string failed = desktop::applyBrowserPolicies(files);
    EXPECT_NE(failed.find("was changed since"), std::string::npos) << failed;
    EXPECT_EQ(slurp(folder / "policies.json"), edited);
    EXPECT_EQ(slurp(folder / "policies.json.machine-own"), own);
  }
  // Put in place of the copy, the edited file becomes the machine's own.
  qb::testing::writeFile(folder / "policies.json.machine-own", edited);
  // Copy and file now agree, so there is nothing to lose: the removal succeeds, keeps the edited
  // file and drops the copy.
  ASSERT_EQ(desktop::applyBrowserPolicies({}), "");
  EXPECT_EQ(slurp(folder / "policies.json"), edited);
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"policies.json"});
}

}  // namespace
