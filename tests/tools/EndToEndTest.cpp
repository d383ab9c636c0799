// The whole flow on a temporary root: the profile manager in an installing process, the tools
// module loaded by it, the reference plug-ins started on demand, the real agent and a private
// system bus, each a process of its own. A profile with custom preferences, a removal password
// and a payload no plug-in owns is installed for the device and for a user, replaced by a second
// revision and removed again.
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/manager/QBUserRecord.h>

#include <cstdlib>
#include <set>

#include "ToolsHostFixture.h"
#include "host/ActivationInstall.h"
#include "manager/actions/ActionsFixtures.h"
#include "platform/log/SystemLog.h"
#include "platform/sqlite/Sqlite.h"
#include "support/ChildProcess.h"
#include "support/TestPki.h"

namespace qb::tools::testing {
namespace {

constexpr const char* kDidChange = "QBInstalledProfilesDidChangeNotification";
constexpr const char* kPreferencesChanged = "QBProfilePreferencesChangedNotification";
constexpr uid_t kAliceUid = 1501;

Array revision(int which, const std::string& tag) {
  Array payloads{
      payload("com.zorvane.Kestrin.preferences", tag + "-PREFS",
              {{"PayloadContent",
                Dictionary{{"com.example.dock",
                            which == 1 ? Dictionary{{"tilesize", 32}, {"orientation", "left"}}
                                       : Dictionary{{"tilesize", 48}}}}}}),
      payload("com.zorvane.profileRemovalPassword", tag + "-RP", {{"RemovalPassword", "s3cret"}})};
  // The first revision also sets a domain by a payload no plug-in owns; the second drops it.
  if (which == 1) payloads.push_back(payload("com.example.app", tag + "-APP", {{"Enabled", true}}));
  return payloads;
}

std::shared_ptr<QBProfile> profileFor(const std::string& identifier, int which,
                                      const std::string& tag) {
  Dictionary doc{{"PayloadIdentifier", identifier},
                 {"PayloadUUID", tag + "-REV" + std::to_string(which)},
                 {"PayloadType", "Configuration"},
                 {"PayloadDisplayName", "End to end"},
                 {"PayloadVersion", 1},
                 {"PayloadContent", revision(which, tag)}};
  return QBProfile::initWithConfigurationProfileDictionary(&doc);
}

class EndToEnd : public ToolsHost {
 protected:
  void beforeAgent() override {
    qb::testing::writeFile(root_ / "etc/passwd",
                           "root:x:0:0:root:/root:/bin/sh\n"
                           "alice:x:1501:1501:Alice Example:/home/alice:/bin/sh\n");
    qb::testing::writeFile(root_ / "etc/group", "root:x:0:\nalice:x:1501:\n");
    bus_ = std::make_unique<manager::actions::testing::RecordingBus>(
        root_, std::vector<std::string>{kDidChange, kPreferencesChanged});
    ASSERT_TRUE(bus_->ready()) << bus_->error();
  }
  void TearDown() override {
    ToolsHost::TearDown();
    bus_.reset();
  }

  fs::path managed(const std::string& user, const std::string& domain) const {
    fs::path folder = root_ / "Library/Managed Preferences";
    if (!user.empty()) folder /= user;
    return folder / (domain + ".plist");
  }
  std::optional<Value> managedContent(const std::string& user, const std::string& domain) const {
    if (!fs::exists(managed(user, domain))) return std::nullopt;
    auto read = plist::read(qb::testing::readFile(managed(user, domain)));
    if (!read) return std::nullopt;
    return *read;
  }

  int count(const std::vector<platform::notify::Notification>& notes, const char* name) {
    int n = 0;
    for (const auto& note : notes) n += note.name == name;
    return n;
  }

  std::unique_ptr<manager::actions::testing::RecordingBus> bus_;
};

// One step of the flow in the installing process: what it returns is what went wrong.
std::string inInstaller(const std::function<std::string(const QBProfileManager&)>& step) {
  return qb::testing::runInChild([&]() -> std::string {
    platform::LogCapture capture;
    std::string failures = step(*QBProfileManager::sharedProfileManager());
    if (capture.contains("QBCompositorWatcher gave up waiting")) {
      failures += "the compositor wait ran its full course\n";
    }
    return failures;
  });
}

std::string describeError(const std::optional<JXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) + " " +
                     error->localizedDescription()
               : "no error";
}

TEST_F(EndToEnd, InstallsReplacesAndRemovesForTheDeviceAndForAUser) {
  struct Target {
    const char* name;
    std::optional<QBUserRecord> user;
    std::string folder;  // of the managed preferences
  };
  const Target targets[] = {{"Device", std::nullopt, ""},
                            {"User", QBUserRecord("alice", kAliceUid), "alice"}};
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    const QBUserRecord* user = target.user ? &*target.user : nullptr;
    const std::string identifier = std::string("com.example.e2e.") + target.name;
    (void)bus_->posted();

    // The first revision.
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.installProfile(profileFor(identifier, 1, target.name), user);
                return error ? "install: " + describeError(error) + "\n" : std::string();
              }),
              "");
    EXPECT_EQ(managedContent(target.folder, "com.example.dock"),
              Value(Dictionary{{"tilesize", 32}, {"orientation", "left"}}));
    EXPECT_EQ(managedContent(target.folder, "com.example.app"),
              Value(Dictionary{{"Enabled", true}}));
    // The removal password is no preference, and reaches no file everyone may read.
    EXPECT_FALSE(fs::exists(managed(target.folder, "com.zorvane.profileRemovalPassword")));
    auto notes = bus_->posted();
    EXPECT_EQ(count(notes, kDidChange), 1);
    EXPECT_GE(count(notes, kPreferencesChanged), 1);  // the agent's, after recomposing
    EXPECT_GT(servicePid(kPreferencesService), 0);
    EXPECT_GT(servicePid(kRemovalPasswordService), 0);

    // The second revision replaces the first: one stored profile, the new settings, and the
    // domain only the first revision set is gone.
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.installProfile(profileFor(identifier, 2, target.name), user);
                return error ? "reinstall: " + describeError(error) + "\n" : std::string();
              }),
              "");
    EXPECT_EQ(managedContent(target.folder, "com.example.dock"),
              Value(Dictionary{{"tilesize", 48}}));
    EXPECT_FALSE(fs::exists(managed(target.folder, "com.example.app")));
    const std::string guid = user ? *user->generatedUID() : std::string("_computerlevel");
    const auto stored = MIG_ProfilesFromIdentifierAsQBProfile(identifier, guid);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->profileUUID(), std::string(target.name) + "-REV2");
    EXPECT_FALSE(stored[0]->userDataForKey("_installPending").has_value());
    EXPECT_EQ(count(bus_->posted(), kDidChange), 1);

    // Removal, with the profile's removal password, takes the files away.
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.uninstallProfileByIdentifier(identifier, user, "s3cret");
                return error ? "removal: " + describeError(error) + "\n" : std::string();
              }),
              "");
    EXPECT_FALSE(fs::exists(managed(target.folder, "com.example.dock")));
    EXPECT_TRUE(MIG_ProfilesFromIdentifierAsQBProfile(identifier, guid).empty());
    EXPECT_EQ(count(bus_->posted(), kDidChange), 1);
  }
}

TEST_F(EndToEnd, APluginThatCrashesMidInstallBacksTheInstallationOut) {
  const std::string failures = inInstaller([](const QBProfileManager& manager) -> std::string {
    Dictionary doc{{"PayloadIdentifier", "com.example.crashing"},
                   {"PayloadUUID", "CRASH-1"},
                   {"PayloadType", "Configuration"},
                   {"PayloadVersion", 1},
                   {"PayloadContent",
                    Array{payload("com.zorvane.Kestrin.preferences", "CRASH-PREFS",
                                  {{"PayloadContent",
                                    Dictionary{{"com.example.crashdock", Dictionary{{"a", 1}}}}}}),
                          payload("com.example.hosting", "CRASH-H", {{"Crash", true}})}}};
    auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
    auto error = manager.installProfile(profile, nullptr);
    std::string out;
    if (!error || error->code() != -319) out += "install: " + describeError(error) + "\n";
    auto failed = profile->userDataForKey("_installFailed");
    if (!failed) out += "the profile is not marked as failed\n";
    return out;
  });
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(
      MIG_ProfilesFromIdentifierAsQBProfile("com.example.crashing", "_computerlevel").empty());
  EXPECT_FALSE(fs::exists(managed("", "com.example.crashdock")));
  const auto notes = bus_->posted();
  for (const auto& note : notes) {
    const std::string* action = note.userInfo.getString("ProfileAction");
    EXPECT_FALSE(note.name == kDidChange && action != nullptr && *action == "Install");
  }
}

// A revision with a preferences payload and a payload of the hosting plug-in that carries `extra`.
std::shared_ptr<QBProfile> hostingRevision(const std::string& identifier, const std::string& uuid,
                                           int tilesize, Dictionary extra) {
  Dictionary doc{{"PayloadIdentifier", identifier},
                 {"PayloadUUID", uuid},
                 {"PayloadType", "Configuration"},
                 {"PayloadVersion", 1},
                 {"PayloadContent",
                  Array{payload("com.zorvane.Kestrin.preferences", uuid + "-PREFS",
                                {{"PayloadContent",
                                  Dictionary{{"com.example.revdock",
                                              Dictionary{{"tilesize", tilesize}}}}}}),
                        payload("com.example.hosting", uuid + "-H", std::move(extra))}}};
  return QBProfile::initWithConfigurationProfileDictionary(&doc);
}

TEST_F(EndToEnd, AFailedReplacementKeepsTheInstalledRevision) {
  struct Case {
    const char* what;
    Dictionary failing;  // what the new revision's hosting payload carries
    std::int64_t code;
  };
  const Case cases[] = {
      {"the plug-in crashes", Dictionary{{"Crash", true}}, -319},
      {"the plug-in refuses", Dictionary{{"Refuse", true}}, -310},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string identifier = "com.example.replaced." + std::to_string(++round);
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.installProfile(
                    hostingRevision(identifier, identifier + "-REV1", 32, {}), nullptr);
                return error ? "install: " + describeError(error) + "\n" : std::string();
              }),
              "");
    ASSERT_EQ(managedContent("", "com.example.revdock"), Value(Dictionary{{"tilesize", 32}}));

    // The second revision fails in its plug-in: the caller hears why, and the first revision is
    // still installed, in the store and in the managed preferences.
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.installProfile(
                    hostingRevision(identifier, identifier + "-REV2", 48, c.failing), nullptr);
                if (!error || error->code() != c.code) {
                  return "reinstall: " + describeError(error) + "\n";
                }
                return std::string();
              }),
              "");
    const auto stored = MIG_ProfilesFromIdentifierAsQBProfile(identifier, "_computerlevel");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->profileUUID(), identifier + "-REV1");
    EXPECT_TRUE(stored[0]->installFinished());
    EXPECT_EQ(managedContent("", "com.example.revdock"), Value(Dictionary{{"tilesize", 32}}));

    // It stays removable as ever.
    EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
                auto error = manager.uninstallProfileByIdentifier(identifier, nullptr, {});
                return error ? "removal: " + describeError(error) + "\n" : std::string();
              }),
              "");
    EXPECT_FALSE(fs::exists(managed("", "com.example.revdock")));
  }
}

TEST_F(EndToEnd, ARemovalThePlugInsCannotCarryOutLeavesTheProfileInstalled) {
  const std::string identifier = "com.example.stuck";
  EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
              auto error = manager.installProfile(
                  hostingRevision(identifier, "STUCK-1", 32, {{"RefuseRemoval", true}}), nullptr);
              return error ? "install: " + describeError(error) + "\n" : std::string();
            }),
            "");
  EXPECT_EQ(inInstaller([&](const QBProfileManager& manager) -> std::string {
              auto error = manager.uninstallProfileByIdentifier(identifier, nullptr, {});
              std::string out;
              if (!error || error->code() != -204) out += "removal: " + describeError(error) + "\n";
              // The message speaks of removal, and what the plug-in said comes with it.
              if (error && error->localizedDescription().find("install") != std::string::npos) {
                out += "the message speaks of installing: " + error->localizedDescription() + "\n";
              }
              if (error && (!error->underlyingError() || error->underlyingError()->code() != -320)) {
                out += "the plug-in's reason is lost\n";
              }
              return out;
            }),
            "");
  const auto stored = MIG_ProfilesFromIdentifierAsQBProfile(identifier, "_computerlevel");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0]->installFinished());
  EXPECT_EQ(managedContent("", "com.example.revdock"), Value(Dictionary{{"tilesize", 32}}));
}

// The enrollment profile as the tools interface installs it: for the user whose GUID the options
// name, else for the device, handing back the setup information of the document, a signed one's
// verified content included; a GUID that no user has installs nothing.
TEST_F(EndToEnd, TheEnrollmentProfileIsInstalledForTheUserTheOptionsName) {
  const auto& pki = qb::testing::TestPki::shared();
  const std::string aliceGuid = *QBUserRecord("alice", kAliceUid).generatedUID();
  const Dictionary setup{
      {"SetupConfiguration", Dictionary{{"SkipPrimarySetupAccountCreation", true}}},
      {"UserConfiguration", Array{Dictionary{{"RequestType", "InstallProfile"}}}}};
  struct Case {
    const char* name;
    bool isSigned;
    std::string guid;
    std::string folder;  // of the managed preferences
    std::int64_t code;
  };
  const Case cases[] = {
      {"unsigned, for the device", false, "", "", 0},
      {"signed, for a user", true, aliceGuid, "alice", 0},
      {"signed, for nobody known", true, "0000-NO-SUCH-USER", "", -43},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "ENROLL" + std::to_string(++round);
    const std::string identifier = "com.example.enrollment." + std::to_string(round);
    const std::string domain = "com.example.enrolldock" + std::to_string(round);
    Dictionary doc{{"PayloadIdentifier", identifier},
                   {"PayloadUUID", tag},
                   {"PayloadType", "Configuration"},
                   {"PayloadVersion", 1},
                   {"PayloadContent",
                    Array{payload("com.zorvane.Kestrin.preferences", tag + "-PREFS",
                                  {{"PayloadContent",
                                    Dictionary{{domain, Dictionary{{"tilesize", 32}}}}}})}}};
    for (const auto& entry : setup) doc.set(entry.key, entry.value);
    auto xml = plist::writeXml(Value(doc));
    ASSERT_TRUE(xml.has_value());
    const std::vector<std::uint8_t> bytes =
        c.isSigned ? pki.sign(*xml, {&pki.leaf()}) : std::vector<std::uint8_t>(*xml);
    const Dictionary options{
        {"UserData", Dictionary{{"ManagedSource", "CloudConfiguration"},
                                {"CloudConfiguration_UserGUID", c.guid}}}};

    EXPECT_EQ(inInstaller([&](const QBProfileManager&) -> std::string {
                std::optional<Dictionary> info;
                std::optional<JXError> error;
                const auto installed = installActivationProfile(bytes, options, &info, &error);
                std::string out;
                if ((error ? error->code() : 0) != c.code) out += describeError(error) + "\n";
                if (installed != (c.code == 0 ? std::optional(identifier) : std::nullopt)) {
                  out += "identifier: " + installed.value_or("none") + "\n";
                }
                if (info != setup) out += "not the document's setup information\n";
                return out;
              }),
              "");
    const std::string filedFor = c.guid.empty() ? "_computerlevel" : c.guid;
    const auto stored = MIG_ProfilesFromIdentifierAsQBProfile(identifier, filedFor);
    ASSERT_EQ(stored.size(), c.code == 0 ? 1u : 0u);
    if (c.code == 0) {
      EXPECT_EQ(stored[0]->userDataForKey("ManagedSource"), Value(std::string("CloudConfiguration")));
    }
    EXPECT_EQ(managedContent(c.folder, domain).has_value(), c.code == 0);
    // Never for the device in place of the user.
    if (!c.guid.empty()) {
      EXPECT_TRUE(MIG_ProfilesFromIdentifierAsQBProfile(identifier, "_computerlevel").empty());
    }
  }
}

// The rounds of a kill loop: a few in the ordinary suite, many more in the soak run
// (scripts/soak-install-kills sets QUORBIS_KILL_ROUNDS).
int killRounds() {
  const char* text = std::getenv("QUORBIS_KILL_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 8;
}

std::string killDomain(int round) { return "com.example.killdock" + std::to_string(round); }

std::shared_ptr<QBProfile> killProfile(int round) {
  const std::string tag = "KILL-" + std::to_string(round);
  Dictionary doc{{"PayloadIdentifier", "com.example.kill." + std::to_string(round)},
                 {"PayloadUUID", tag},
                 {"PayloadType", "Configuration"},
                 {"PayloadVersion", 1},
                 {"PayloadContent",
                  Array{payload("com.zorvane.Kestrin.preferences", tag + "-PREFS",
                                {{"PayloadContent",
                                  Dictionary{{killDomain(round), Dictionary{{"n", round}}}}}})}}};
  return QBProfile::initWithConfigurationProfileDictionary(&doc);
}

// An installing process of its own: exit status 0 when the installation reported success.
pid_t startInstaller(int round) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    agent::resetAgentPortCachesForTesting();
    const auto error =
        QBProfileManager::sharedProfileManager()->installProfile(killProfile(round), nullptr);
    std::_Exit(error ? 1 : 0);
  }
  return pid;
}

enum class Reported { Success, Failure, Nothing };

// A process killed reports nothing: it may have been killed before, during or after its last
// step, so its installation may stand or not, but never half.
Reported reportOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Reported::Nothing;
  return WEXITSTATUS(status) == 0 ? Reported::Success : Reported::Failure;
}

class KillLoop : public EndToEnd {
 protected:
  // What the store holds once a listing has met every record: the identifiers, after the
  // abandoned installations were backed out.
  std::set<std::string> settledListing() {
    std::set<std::string> out;
    const std::string listed = qb::testing::runInChild([]() -> std::string {
      agent::resetAgentPortCachesForTesting();
      auto all = QBProfileManager::sharedProfileManager()->allInstalledProfiles();
      if (!all) return "!listing failed";
      std::string text;
      for (const auto& profile : *all) {
        text += profile->profileIdentifier().value_or("?") +
                (profile->installFinished() ? "" : " (unfinished)") + "\n";
      }
      return text;
    });
    std::size_t start = 0;
    while (start < listed.size()) {
      const std::size_t end = listed.find('\n', start);
      out.insert(listed.substr(start, end - start));
      start = end == std::string::npos ? listed.size() : end + 1;
    }
    return out;
  }

  // Every reported success is installed, every reported failure is not, a round killed before
  // it could report is either; nothing is left unfinished, and only what is installed has its
  // managed preferences.
  //
  // With `lostReplies`, a reported failure may stand too: an agent killed after it committed the
  // last write of an installation but before it answered leaves a finished installation whose
  // installer heard only that the agent went away.
  void expectOnlyTheSuccesses(const std::vector<Reported>& reports, bool lostReplies) {
    const std::set<std::string> listed = settledListing();
    for (const std::string& each : listed) {
      EXPECT_EQ(each.find("unfinished"), std::string::npos) << each;
    }
    // A second listing finds nothing left to back out.
    EXPECT_EQ(settledListing(), listed);
    int successes = 0;
    for (int round = 0; round < static_cast<int>(reports.size()); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool installed = listed.count("com.example.kill." + std::to_string(round)) > 0;
      if (reports[round] == Reported::Success) {
        ++successes;
        EXPECT_TRUE(installed);
      }
      if (reports[round] == Reported::Failure && !lostReplies) {
        EXPECT_FALSE(installed);
      }
      if (!installed) {
        EXPECT_FALSE(fs::exists(managed("", killDomain(round))));
      }
    }
    std::size_t killedInstalled = 0;
    for (int round = 0; round < static_cast<int>(reports.size()); ++round) {
      killedInstalled += (reports[round] == Reported::Nothing ||
                          (lostReplies && reports[round] == Reported::Failure)) &&
                         listed.count("com.example.kill." + std::to_string(round)) > 0;
    }
    EXPECT_EQ(listed.size(), successes + killedInstalled) << "something else is listed";
    auto db = platform::sqlite::Database::open(
        (root_ / "var/db/Quorbis/Store/profiles.sqlite").string());
    ASSERT_TRUE(db);
    auto check = db->queryText("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
  }
};

// The kill points are spread over the installation by the delay; which step each round hits does
// not matter, only that what is listed afterwards is exactly what reported success.
TEST_F(KillLoop, KillingTheInstallingProcessLeavesOnlyTheSuccessesInstalled) {
  const int rounds = killRounds();
  std::vector<Reported> reports;
  for (int round = 0; round < rounds; ++round) {
    const pid_t installer = startInstaller(round);
    ASSERT_GT(installer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 60000));
    ::kill(installer, SIGKILL);
    reports.push_back(reportOf(installer));
  }
  expectOnlyTheSuccesses(reports, false);
}

TEST_F(KillLoop, KillingTheAgentLeavesOnlyTheSuccessesInstalled) {
  const int rounds = killRounds();
  std::vector<Reported> reports;
  for (int round = 0; round < rounds; ++round) {
    const pid_t installer = startInstaller(round);
    ASSERT_GT(installer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 60000));
    ::kill(agent_, SIGKILL);
    int status = 0;
    while (::waitpid(agent_, &status, 0) < 0 && errno == EINTR) {
    }
    agent_ = -1;
    // The installer is not killed: it always reports.
    reports.push_back(reportOf(installer));
    EXPECT_NE(reports.back(), Reported::Nothing);
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }
  expectOnlyTheSuccesses(reports, true);
}

}  // namespace
}  // namespace qb::tools::testing
