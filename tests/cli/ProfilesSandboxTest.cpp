// quorbis-profiles install, list, remove and status as built, on a sandbox root: the command puts
// in place what the root lacks, starts the agent (and, through the tools module, the plug-ins)
// and stops them again; the sample profiles of examples/ go in and out; each failure has its own
// exit status; an ordinary user's removal is held by the removal password.
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "agent/StoreProtocol.h"
#include "platform/base/FileSystemRoot.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOptions;
using qb::testing::ProgramOutcome;

constexpr uid_t kNobody = 65534;
const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";
constexpr const char* kPreferencesId = "org.quorbis.examples.custom-preferences";
constexpr const char* kPasswordId = "org.quorbis.examples.removal-password";
constexpr const char* kSignedId = "org.quorbis.examples.signed-preferences";

ProgramOutcome profiles(std::vector<std::string> args, ProgramOptions options = {}) {
  return qb::testing::runProgram(QUORBIS_PROFILES, std::move(args), options);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class ProfilesSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    documents_ = root_ / "documents";
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), 0755);
    for (const char* name : {"custom-preferences.qbprofile", "removal-password.qbprofile",
                             "signed-preferences.qbprofile"}) {
      fs::copy_file(kExamples / name, documents_ / name);
      ::chmod((documents_ / name).c_str(), 0644);
    }
  }

  void TearDown() override {
    if (IsSkipped()) return;
    stopEverything();
  }

  std::string document(const char* name) const { return (documents_ / name).string(); }
  std::string root() const { return root_.string(); }

  // Process ids of the agent and the plug-ins that run for the sandbox, from `status --json`.
  std::vector<pid_t> runningProcesses() {
    const ProgramOutcome run = profiles({"status", "--json", "--root", root()});
    std::vector<pid_t> pids;
    static const std::regex kPid(R"("pid": ([0-9]+))");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), kPid);
         it != std::sregex_iterator(); ++it) {
      pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
    }
    return pids;
  }

  void stopEverything() {
    for (pid_t pid : runningProcesses()) ::kill(pid, SIGKILL);
  }

  std::optional<plist::Value> managedPreferences(const std::string& user,
                                                 const std::string& domain) const {
    fs::path file = root_ / "Library/Managed Preferences";
    if (!user.empty()) file /= user;
    file /= domain + ".plist";
    if (!fs::exists(file)) return std::nullopt;
    plist::ReadResult value = plist::read(qb::testing::readFile(file));
    return value ? std::optional<plist::Value>(*value) : std::nullopt;
  }

  qb::testing::TempRoot root_{"qbs"};
  fs::path documents_;
};

TEST_F(ProfilesSandbox, InstallsListsAndRemovesTheSamplesAndStopsWhatItStarted) {
  const ProgramOutcome installed =
      profiles({"install", "--root", root(), "--path", document("custom-preferences.qbprofile")});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_TRUE(
      contains(installed.out, std::string("(") + kPreferencesId + ") for the device (unsigned)."))
      << installed.out;
  EXPECT_EQ(managedPreferences("", "org.quorbis.examples.dock"),
            plist::Value(plist::Dictionary{
                {"tilesize", 48}, {"orientation", "bottom"}, {"autohide", true}}));
  // The agent and the plug-ins it took are gone again; status says so and fails.
  EXPECT_TRUE(runningProcesses().empty());
  EXPECT_EQ(profiles({"status", "--root", root()}).status, 5);

  // The signed sample, with its CA made a trust anchor of the sandbox.
  fs::create_directories(root_ / "etc/quorbis/anchors");
  fs::copy_file(kExamples / "test-ca.pem", root_ / "etc/quorbis/anchors/test-ca.pem");
  const ProgramOutcome signedInstall =
      profiles({"install", "--root", root(), "--path", document("signed-preferences.qbprofile")});
  ASSERT_EQ(signedInstall.status, 0) << signedInstall.err;
  EXPECT_TRUE(contains(signedInstall.out, "signed, trusted: Quorbis Examples Profile Signer"));

  const ProgramOutcome listed = profiles({"list", "--json", "--device", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, R"({"ok": true, "profiles": [{"identifier": ")")) << listed.out;
  EXPECT_TRUE(contains(listed.out, kPreferencesId));
  EXPECT_TRUE(contains(listed.out, kSignedId));
  EXPECT_TRUE(contains(listed.out, R"("installedFor": "device")"));

  const ProgramOutcome removed =
      profiles({"remove", "--root", root(), "--identifier", kPreferencesId});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "from the device."));
  EXPECT_FALSE(managedPreferences("", "org.quorbis.examples.dock").has_value());
  EXPECT_TRUE(managedPreferences("", "org.quorbis.examples.updates").has_value());
  const ProgramOutcome rest = profiles({"list", "--root", root()});
  EXPECT_TRUE(contains(rest.out, "1 profile is installed:")) << rest.out;
  EXPECT_FALSE(contains(rest.out, kPreferencesId));
  EXPECT_TRUE(runningProcesses().empty());
}

TEST_F(ProfilesSandbox, EveryKindOfFailureHasItsExitStatusAndNamesTheReason) {
  qb::testing::writeFile(documents_ / "broken.qbprofile", "<plist><dict><key>x</key></plist>");
  const std::string broken = document("broken.qbprofile");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"install", "--path", broken}, 1, "broken.qbprofile: not a valid profile document: "},
      {{"install", "--path", document("custom-preferences.qbprofile"), "--user", "no-such-user"},
       4,
       "user 'no-such-user': no such user"},
      {{"remove", "--identifier", "org.example.absent"},
       4,
       "org.example.absent: no such profile is installed for the device"},
      {{"remove", "--identifier", kPreferencesId, "--password", "x"}, 2, "unknown option"},
      {{"list", "--all", "--device"}, 2, "at most one of --user, --all and --device"},
      {{"install"}, 2, "missing --path FILE"},
      {{"remove"}, 2, "missing --identifier ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--root", root()});
    const ProgramOutcome run = profiles(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
  // The JSON form of a failure, on standard output.
  const ProgramOutcome json = profiles({"install", "--json", "--root", root(), "--path", broken});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, R"({"ok": false, "result": "failed", "subject": ")")) << json.out;
  EXPECT_TRUE(contains(json.out, R"("error": {"domain": ")")) << json.out;
  EXPECT_TRUE(runningProcesses().empty());
}

// An agent that answers the lookup but not the listing: it dies in the middle of the command, or
// refuses it. What the listing would have said is unknown, so no command shows an empty list or
// takes the profile for absent.
TEST_F(ProfilesSandbox, AListingThatFailsIsAFailureNeverAnEmptyList) {
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "the agent dies mid-command" : "the agent answers -36");
    const std::string previousRoot = platform::fileSystemRoot();
    platform::setFileSystemRoot(root());
    auto agent = std::make_unique<qb::testing::FakeAgent>([dies](const qb::testing::FakeRequest&) {
      if (dies) return qb::testing::FakeAnswer::close();
      plist::Dictionary reply;
      reply.set(agent::store_keys::kProfilesArray, plist::Array{});
      return qb::testing::FakeAnswer::buffers({qb::testing::binaryOf(reply)}, -36);
    });
    platform::setFileSystemRoot(previousRoot);
    const int expected = dies ? 5 : 1;

    for (const char* scope : {"--all", "--device"}) {
      const ProgramOutcome listed = profiles({"list", "--json", "--root", root(), scope});
      EXPECT_EQ(listed.status, expected) << listed.out << listed.err;
      EXPECT_FALSE(contains(listed.out, R"("profiles")")) << listed.out;
      EXPECT_TRUE(
          contains(listed.out, dies ? R"("result": "unavailable")" : R"("result": "failed")"))
          << listed.out;
      const ProgramOutcome text = profiles({"list", "--root", root(), scope});
      EXPECT_EQ(text.status, expected);
      EXPECT_FALSE(contains(text.out, "No profiles are installed")) << text.out;
      EXPECT_TRUE(contains(text.err, "cannot list the profiles")) << text.err;
    }
    const ProgramOutcome removed =
        profiles({"remove", "--root", root(), "--identifier", kPreferencesId});
    EXPECT_EQ(removed.status, expected) << removed.err;
    EXPECT_FALSE(contains(removed.err, "no such profile")) << removed.err;

    const ProgramOutcome status = profiles({"status", "--json", "--root", root()});
    EXPECT_EQ(status.status, expected) << status.out;
    EXPECT_TRUE(contains(status.out, R"("ok": false)")) << status.out;
    EXPECT_TRUE(contains(status.out, R"("profiles": null)")) << status.out;

    // Nothing was sent that changes the store.
    EXPECT_GT(agent->requestCount(), 0u);
    for (const auto& request : agent->requests()) {
      if (request.id != agent::kRoutinePersistentStoreCmd) continue;
      EXPECT_TRUE(agent::isListingCommand(request.integer(0))) << request.integer(0);
    }
    agent.reset();
  }
}

TEST_F(ProfilesSandbox, AnOrdinaryUsersRemovalIsHeldByTheRemovalPassword) {
  // The ordinary user runs the build tree's program; skip where it cannot reach it.
  if (profiles({"--help"}, {{}, {}, kNobody}).status != 0) {
    GTEST_SKIP() << "the build tree is not reachable by an ordinary user here";
  }
  // The super-user starts the sandbox's agent and plug-ins and leaves them running.
  const ProgramOutcome started = profiles({"install", "--keep-running", "--root", root(), "--path",
                                           document("removal-password.qbprofile")});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(contains(started.err, "keeps running"));
  // The agent and both plug-ins, which the tools module found under the sandbox root.
  EXPECT_EQ(runningProcesses().size(), 3u);

  const ProgramOptions asNobody{{}, {}, kNobody};
  const ProgramOutcome mine = profiles({"install", "--root", root(), "--user", "nobody", "--path",
                                        document("removal-password.qbprofile")},
                                       asNobody);
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  // The device is not an ordinary user's to change.
  const ProgramOutcome device = profiles(
      {"install", "--root", root(), "--path", document("signed-preferences.qbprofile")}, asNobody);
  EXPECT_EQ(device.status, 3) << device.err;

  const std::vector<std::string> remove = {"remove",    "--root",          root(),
                                           "--user",    "nobody",          "--identifier",
                                           kPasswordId, "--password-stdin"};
  const ProgramOutcome wrong = profiles(remove, {{}, "not-the-password\n", kNobody});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_TRUE(contains(wrong.err, "removal is locked (the password does not match")) << wrong.err;
  EXPECT_FALSE(contains(wrong.err, "not-the-password"));
  EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  const ProgramOutcome right = profiles(remove, {{}, "quorbis-demo\n", kNobody});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_FALSE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  const ProgramOutcome none = profiles(remove, {{}, "", kNobody});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "no password on standard input")) << none.err;
}

// Replacing a profile removes it, so a revision without locks cannot take a locked profile's
// place: root installs, for nobody, one profile locked by a removal password and one whose removal
// is disallowed; nobody's lock-free revisions of both are refused (exit 3), as are its removals,
// and both locked profiles stay installed with their payloads. With the password the revision
// goes in.
TEST_F(ProfilesSandbox, AnOrdinaryUserCannotReplaceALockedProfileByARevisionWithoutLocks) {
  if (profiles({"--help"}, {{}, {}, kNobody}).status != 0) {
    GTEST_SKIP() << "the build tree is not reachable by an ordinary user here";
  }
  auto rewrite = [this](const char* from, const char* to, auto change) {
    plist::ReadResult read = plist::read(qb::testing::readFile(documents_ / from));
    ASSERT_TRUE(read.has_value());
    plist::Dictionary profile = *read->asDictionary();
    change(profile);
    plist::WriteResult xml = plist::writeXml(plist::Value(std::move(profile)));
    ASSERT_TRUE(xml.has_value());
    qb::testing::writeFile(documents_ / to, std::string(xml->begin(), xml->end()));
    ::chmod((documents_ / to).c_str(), 0644);
  };
  // The disallowed one, and each lock-free revision under its own UUID.
  rewrite("custom-preferences.qbprofile", "fixed.qbprofile",
          [](plist::Dictionary& p) { p.set("PayloadRemovalDisallowed", true); });
  rewrite("custom-preferences.qbprofile", "fixed-free.qbprofile",
          [](plist::Dictionary& p) { p.set("PayloadUUID", "5A1B7C3D-0000-4000-8000-00000000F1EE"); });
  rewrite("removal-password.qbprofile", "password-free.qbprofile", [](plist::Dictionary& p) {
    p.set("PayloadUUID", "5A1B7C3D-0000-4000-8000-00000000F2EE");
    plist::Array kept;
    for (const plist::Value& payload : *p.getArray("PayloadContent")) {
      if (*payload.asDictionary()->getString("PayloadType") != "com.zorvane.profileRemovalPassword")
        kept.push_back(payload);
    }
    p.set("PayloadContent", std::move(kept));
  });

  for (const char* locked : {"removal-password.qbprofile", "fixed.qbprofile"}) {
    const ProgramOutcome installed = profiles({"install", "--keep-running", "--root", root(),
                                               "--user", "nobody", "--path", document(locked)});
    ASSERT_EQ(installed.status, 0) << locked << ": " << installed.err;
  }
  auto stillLocked = [&] {
    const ProgramOutcome listed =
        profiles({"list", "--json", "--keep-running", "--root", root(), "--user", "nobody"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "78636410-4E9E-4705-A0BE-B4B96180D1AA")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "00000000F1EE")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "00000000F2EE")) << listed.out;
    EXPECT_TRUE(contains(listed.out, kPreferencesId)) << listed.out;
    EXPECT_TRUE(contains(listed.out, R"("removalDisallowed": true)")) << listed.out;
    EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());
    EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.dock").has_value());
  };
  stillLocked();

  const ProgramOptions asNobody{{}, {}, kNobody};
  for (const char* revision : {"password-free.qbprofile", "fixed-free.qbprofile"}) {
    SCOPED_TRACE(revision);
    const ProgramOutcome replaced = profiles(
        {"install", "--root", root(), "--user", "nobody", "--path", document(revision)}, asNobody);
    EXPECT_EQ(replaced.status, 3) << replaced.err;
    EXPECT_TRUE(contains(replaced.err, "the installed profile it replaces is locked")) << replaced.err;
    stillLocked();
  }
  for (const char* identifier : {kPasswordId, kPreferencesId}) {
    SCOPED_TRACE(identifier);
    const ProgramOutcome removed = profiles(
        {"remove", "--root", root(), "--user", "nobody", "--identifier", identifier}, asNobody);
    EXPECT_EQ(removed.status, 3) << removed.err;
    stillLocked();
  }

  // The right password opens the lock for the replacement too.
  const ProgramOutcome wrong =
      profiles({"install", "--root", root(), "--user", "nobody", "--password-stdin", "--path",
                document("password-free.qbprofile")},
               {{}, "not-the-password\n", kNobody});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_FALSE(contains(wrong.err, "not-the-password"));
  stillLocked();
  const ProgramOutcome right =
      profiles({"install", "--root", root(), "--user", "nobody", "--password-stdin", "--path",
                document("password-free.qbprofile")},
               {{}, "quorbis-demo\n", kNobody});
  EXPECT_EQ(right.status, 0) << right.err;
  const ProgramOutcome listed =
      profiles({"list", "--json", "--keep-running", "--root", root(), "--user", "nobody"});
  EXPECT_TRUE(contains(listed.out, "00000000F2EE")) << listed.out;
  EXPECT_FALSE(contains(listed.out, "78636410-4E9E-4705-A0BE-B4B96180D1AA")) << listed.out;

  EXPECT_EQ(profiles({"install", "--root", root(), "--password-stdin", "--path", "-"}).status, 2);
}

}  // namespace
}  // namespace qb::profiles
