/*
 * Exercises the work that follows a profile install: asking about logout or restart, sending
 * loginwindow settings to the agent, posting notifications, reacting to cloud restrictions and
 * telling the activity notifier. The shared fixture puts a fake agent, a fake user directory, a
 * temporary root and a recording bus in place of the real ones. A test calls one entry point and
 * then reads back the agent requests, the posted names and the dialogs shown. Agent requests pile
 * up during a test while posted names are handed out once, so tables that loop over cases count
 * requests from a mark taken before each call.
 */
#include "manager/actions/PostInstallActions.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/foundation/StorePaths.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "ActionsFixtures.h"
#include "agent/AgentProtocol.h"
#include "agent/AgentRoutines.h"
#include "manager/actions/CloudRestrictions.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/FakeAgent.h"
#include "support/FakeUserDirectory.h"
#include "support/ScriptedAlerts.h"

namespace qb::manager::actions::testing {
namespace {

using qb::testing::FakeAgent;
using qb::testing::FakeAnswer;
using qb::testing::FakeRequest;

// Passed to the recording bus of each test. The names that tests here expect to see posted are all
// in this list, so a test for a new notification needs its name added.
// QBProfilePreferencesChangedNotification is not listed: the composition test posts it itself and
// still expects exactly five recorded names without it.
const std::vector<std::string> kObserved = {
    "QBInstalledProfilesNeedsLogout",           "QBProfileScreenLockChangedNotification",
    "ZEV_KickUniversalAccessAgentNotification", "QBKestrinLoginAgentCheckinNotification",
    "com.Example.UniversalAccess.changed",      "com.example.second",
    "com.zorvane.UAContrastDidChange"};

class PostInstallActionsTest : public ::testing::Test {
 protected:
  // The bus is checked first, because a fatal failure here makes gtest skip the test body instead
  // of letting it fail later for lack of a bus. The port caches are emptied before the fake agent
  // starts, so that no port remembered from an earlier test is used.
  void SetUp() override {
    ASSERT_TRUE(bus_.ready()) << bus_.error();
    qb::agent::resetAgentPortCachesForTesting();
    // Answers by the form of reply that the routine's layout declares. One-way routines get no
    // answer, and everything else, including an id without a layout, gets the single value 0.
    agent_ = std::make_unique<FakeAgent>([](const FakeRequest& request) {
      const auto* layout = qb::agent::routineLayout(request.id);
      if (layout != nullptr && layout->replyForm == qb::agent::ReplyForm::None) {
        return FakeAnswer::none();
      }
      return FakeAnswer::values(0);
    });
    directory_.addUser(qb::testing::FakeUserDirectory::makeUser("root", 0));
    directory_.addUser(qb::testing::FakeUserDirectory::makeUser("bob", 501));
  }
  // The agent goes first and the cached ports after it, so the next test looks its agent up
  // afresh. The two hooks are process-wide and the lambdas that tests install capture locals by
  // reference, so leaving one set would let a later call write to a dead stack frame.
  void TearDown() override {
    agent_.reset();
    qb::agent::resetAgentPortCachesForTesting();
    setMarrowActivityNotifier(nullptr);
    setAccessibilityDaemonStarter(nullptr);
  }

  // Picks out the requests for one routine in the order the agent lists them. The list covers the
  // whole test so far, which is why looping tests subtract an earlier count.
  std::vector<FakeRequest> requests(std::int32_t routine) const {
    std::vector<FakeRequest> out;
    for (auto& request : agent_->requests()) {
      if (request.id == routine) out.push_back(request);
    }
    return out;
  }
  // Gives a watcher that has nothing left to wait for. It has no profile, and one notification for
  // UID 0 is fed to it by hand, which is enough to finish it; callers can then pass it on without
  // a real compositor run.
  std::shared_ptr<QBCompositorWatcher> doneWatcher() {
    auto watcher = QBCompositorWatcher::initForProfile(nullptr);
    watcher->notificationReceived({std::string(QBProfilePreferencesChangedNotification),
                                   Dictionary{{"ProfileUserUID", Value("0")}}, ""});
    EXPECT_TRUE(watcher->isDone());
    return watcher;
  }

  // The order of these members matters: bus_ takes its path from root_, and scopedDirectory_
  // refers to directory_. Destruction runs in reverse, so the override ends before the directory
  // it points to is gone.
  ActionsRoot root_;
  RecordingBus bus_{root_.path(), kObserved};
  qb::testing::FakeUserDirectory directory_;
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scopedDirectory_{directory_};
  std::unique_ptr<FakeAgent> agent_;
};

// Runs one table through the dialog, the loginwindow write and the logout notification together,
// because the answer to the dialog decides the other two.
TEST_F(PostInstallActionsTest, MobileAccountDialogsAndLoginWindowSettings) {
  struct Case {
    const char* what;
    std::string user;
    Dictionary actions;
    // Scripted button choices: 0 is the default button, 1 the alternate and 2 the other one. An
    // empty list means that nobody can answer, in which case a dialog may still be recorded as
    // shown.
    std::vector<int> answers;
    std::vector<std::string> dialog;  ///< title, message, buttons; empty: no dialog
    // True when the settings reach the agent, which takes two requests and not one.
    bool written;
    bool logoutPosted;
  };
  const Value yes(true);
  const std::vector<std::string> logoutDialog = {
      "Log out to create your mobile account?",
      "A configuration profile set up a mobile account for you. It is created when you log out.",
      "Log Out", "Don’t Log Out"};
  // The third button is expected only in the case that also sets the AllowNever key; the other
  // dialogs must show two buttons.
  std::vector<std::string> neverDialog = logoutDialog;
  neverDialog.push_back("Don’t Create");
  // The cases mix value types on purpose. Value(1) and "YES" switch a flag on just as true does,
  // while "no" and 0 leave it off. Choosing logout has two outcomes: normally the settings are
  // written and the logout is posted, but with ProfileActionCreateAtNewLogin only the logout is
  // posted. Declining, or having no way to ask, still writes the settings and posts nothing.
  const Case cases[] = {
      {"device installs set up no mobile account",
       "_computerlevel",
       Dictionary{{"ProfileCreateMobileAccount", yes},
                  {"ProfileActionWarnOnCreateMobileAccount", yes}},
       {0},
       {},
       false,
       false},
      {"without the warning: written, no dialog, no logout",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", yes}},
       {},
       {},
       true,
       false},
      {"the refusing button: nothing written or posted",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", yes},
                  {"ProfileActionWarnOnCreateMobileAccount", yes},
                  {"ProficeActionWarnOnCreateAllowNever", yes}},
       {2},
       neverDialog,
       false,
       false},
      {"at the next login: logout posted, nothing written",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", yes},
                  {"ProfileActionWarnOnCreateMobileAccount", yes},
                  {"ProfileActionCreateAtNewLogin", yes}},
       {0},
       {"Log out to create your mobile account?",
        "A configuration profile set up a mobile account for you. It is created the next time you "
        "log in.",
        "Log Out", "Don’t Log Out"},
       false,
       true},
      {"log out now",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", Value(1)},
                  {"ProfileActionWarnOnCreateMobileAccount", Value("YES")}},
       {0},
       logoutDialog,
       true,
       true},
      {"don't log out",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", yes},
                  {"ProfileActionWarnOnCreateMobileAccount", yes}},
       {1},
       logoutDialog,
       true,
       false},
      {"a portable home, no way to ask",
       "bob",
       Dictionary{{"ProfileCreatePHDAccount", yes},
                  {"ProfileActionWarnOnCreateMobileAccount", yes}},
       {},
       {"Log out to create your portable home folder?", logoutDialog[1], "Log Out",
        "Don’t Log Out"},
       true,
       false},
      {"flags that are false",
       "bob",
       Dictionary{{"ProfileCreateMobileAccount", Value("no")},
                  {"ProfileCreatePHDAccount", Value(0)}},
       {},
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::testing::ScriptedAlerts alerts(c.answers);
    // The agent keeps the requests of earlier cases, so only the growth from here on belongs to
    // this case.
    const std::size_t before = requests(qb::agent::kRoutineUpdateManagedLoginwindowDict).size();
    processPluginInstallActions(&c.actions, nullptr, c.user);

    const auto shown = alerts.shown();
    if (c.dialog.empty()) {
      EXPECT_TRUE(shown.empty());
    } else {
      // Fatal on purpose, since the lines below index shown[0].
      ASSERT_EQ(shown.size(), 1u);
      // An absent message or button becomes "?", so it shows up as a readable mismatch in the
      // comparison instead of an access to an empty optional.
      std::vector<std::string> seen = {shown[0].header, shown[0].message.value_or("?"),
                                       shown[0].defaultButton,
                                       shown[0].alternateButton.value_or("?")};
      // Added only when present, so the length of the list also tells a three-button dialog from a
      // two-button one.
      if (shown[0].otherButton) seen.push_back(*shown[0].otherButton);
      EXPECT_EQ(seen, c.dialog);
    }
    const std::size_t writes =
        requests(qb::agent::kRoutineUpdateManagedLoginwindowDict).size() - before;
    // One account setup sends two requests: the ZEVLaunchOnUserLogout entry and the
    // mobileAccountActions entry, whose contents the next test checks.
    EXPECT_EQ(writes, c.written ? 2u : 0u);
    // No earlier count is needed here. Reading the names also clears them: "log out now" posts
    // one, and the case after it expects an empty list.
    const auto names = bus_.postedNames();
    EXPECT_EQ(names, c.logoutPosted ? std::vector<std::string>{"QBInstalledProfilesNeedsLogout"}
                                    : std::vector<std::string>{});
  }
}

// Two calls with two requests each give four: sent[0] and sent[1] carry the full options, sent[2]
// and sent[3] the plain ones.
TEST_F(PostInstallActionsTest, LoginWindowSettingsCarryTheAccountOptions) {
  const Dictionary actions{{"ProfileCreateMobileAccount", Value(true)},
                           {"ProfileActionMobileAccountPath", Value("/Volumes/Home")},
                           {"ProfileActionMobileAccountUseDravik", Value(true)},
                           {"ProfileActionMobileAccountShowMenu", Value(true)}};
  processPluginInstallActions(&actions, nullptr, "bob");
  const Dictionary plain{{"ProfileCreateMobileAccount", Value(true)}};
  processPluginInstallActions(&plain, nullptr, "bob");
  const auto sent = requests(qb::agent::kRoutineUpdateManagedLoginwindowDict);
  ASSERT_EQ(sent.size(), 4u);
  // The first request of the pair names the user in its second string and carries an empty
  // dictionary; the account options travel only in the second request.
  EXPECT_EQ(sent[0].string(0), "ZEVLaunchOnUserLogout");
  EXPECT_EQ(sent[0].string(1), "bob");
  EXPECT_EQ(sent[0].string(2), "1");
  EXPECT_EQ(qb::testing::requestDictionary(sent[0]), Dictionary());
  EXPECT_EQ(sent[1].string(0), "mobileAccountActions");
  EXPECT_EQ(sent[1].string(1), "");
  // The options sit under the user's name, and the profile's keys are translated on the way:
  // ProfileActionMobileAccountPath arrives as homeVolName, and the two flags as useDravik and
  // showMenu.
  EXPECT_EQ(qb::testing::requestDictionary(sent[1]),
            (Dictionary{{"bob", Value(Dictionary{{"create", Value(true)},
                                                 {"homeVolName", Value("/Volumes/Home")},
                                                 {"useDravik", Value(true)},
                                                 {"showMenu", Value(true)}})}}));
  // Options that the profile does not set are left out of the entry rather than sent as false.
  EXPECT_EQ(qb::testing::requestDictionary(sent[3]),
            (Dictionary{{"bob", Value(Dictionary{{"create", Value(true)}})}}));
}

TEST_F(PostInstallActionsTest, EncryptionRestartOnlyForTheDeviceWhenConfirmed) {
  struct Case {
    const char* what;
    std::string user;
    std::vector<int> answers;
    std::size_t dialogs;
    bool flagSet;
  };
  // The flag needs both a device install and the Restart button. Declining and having no way to
  // ask count alike, and a user install is not asked at all, although an answer is scripted for
  // it.
  const Case cases[] = {
      {"restart", "_computerlevel", {0}, 1, true},
      {"don't restart", "_computerlevel", {1}, 1, false},
      {"no way to ask", "_computerlevel", {}, 1, false},
      {"a user install", "bob", {0}, 0, false},
  };
  const Dictionary actions{{"ProfileCreateDravik", Value(true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::testing::ScriptedAlerts alerts(c.answers);
    const std::size_t before = requests(qb::agent::kRoutineCloudConfigSetFlag).size();
    processPluginInstallActions(&actions, nullptr, c.user);
    // Fatal, because the checks below read the first dialog.
    ASSERT_EQ(alerts.shown().size(), c.dialogs);
    if (c.dialogs == 1) {
      EXPECT_EQ(alerts.shown()[0].header, "Restart to turn on disk encryption?");
      EXPECT_EQ(alerts.shown()[0].defaultButton, "Restart");
      EXPECT_EQ(alerts.shown()[0].alternateButton, "Don’t Restart");
      EXPECT_FALSE(alerts.shown()[0].otherButton);
    }
    const auto flags = requests(qb::agent::kRoutineCloudConfigSetFlag);
    // Requests from earlier cases are still in the list. After the first case sets the flag, a
    // later case starts with one request and must add none.
    ASSERT_EQ(flags.size() - before, c.flagSet ? 1u : 0u);
    if (c.flagSet) {
      // The newest request is the one this case caused; its first string is the path of the
      // restart hint file.
      EXPECT_EQ(flags.back().string(0), QB_StartupProfileChangeNeedsRestartHintFlagFileLocation());
    }
    // A confirmed restart only leaves the flag file request behind; no logout notification goes
    // out with it.
    EXPECT_TRUE(bus_.postedNames().empty());
  }
}

TEST_F(PostInstallActionsTest, NotificationsAfterCompositionAccessibilityKickedOnce) {
  // Of the four array entries, 42 is not a string and is skipped. The remaining three, the
  // accessibility kick and the screen lock notification make the five posts expected below.
  const Dictionary actions{
      {"ProfileSendNotification",
       Value(Array{Value("com.Example.UniversalAccess.changed"), Value("com.example.second"),
                   Value(42), Value("com.zorvane.UAContrastDidChange")})},
      {"ProfileScreenLockChanged", Value(true)}};
  // The agent has already reported user 501; the wait finds that on its first poll.
  auto profile = makeProfile("ABC-1", {payload("com.example.setting")});
  auto watcher = QBCompositorWatcher::initForProfile(profile.get());
  // The watcher waits for user 501 only, and the notification posted next names that user and the
  // profile's own UUID, so this one post completes the wait.
  watcher->setUIDs(std::vector<uid_t>{501});
  auto poster = qb::platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(poster);
  ASSERT_TRUE((*poster)->post(QBProfilePreferencesChangedNotification,
                              {{"ProfileUserUID", Value("501")}, {"ProfileUUID", Value("ABC-1")}}));

  // Set up before the call, so that the waiting message logged inside it is caught.
  qb::platform::LogCapture capture;
  processPluginInstallActions(&actions, watcher.get(), "_computerlevel");
  EXPECT_TRUE(watcher->isDone());
  EXPECT_TRUE(capture.contains(
      "QBProfileManager.processPluginInstallActions: Still waiting for compositor"));
  const auto posted = bus_.posted();
  std::vector<std::string> names;
  for (const auto& n : posted) names.push_back(n.name);
  // The order is part of the contract. The kick comes before the profile's own names, these keep
  // their order from the array, and the screen lock notification closes the list.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ZEV_KickUniversalAccessAgentNotification",
                                      "com.Example.UniversalAccess.changed", "com.example.second",
                                      "com.zorvane.UAContrastDidChange",
                                      "QBProfileScreenLockChangedNotification"}));
  ASSERT_EQ(posted.size(), 5u);
  // The screen lock notification tells its receivers which users were composed, taken from the
  // watcher; the kick carries no details.
  EXPECT_EQ(posted[4].userInfo, (Dictionary{{"UIDs", Value(Array{Value(501)})}}));
  EXPECT_TRUE(posted[0].userInfo.empty());
}

// Needs its own process, because the path taken depends on the caller's uid. The hook is set
// inside the child, so the parent's copy stays empty, and the child reports back through the
// string it returns, empty for success.
TEST_F(PostInstallActionsTest, AnOrdinaryCallerStartsTheAccessibilityServiceInstead) {
  const std::string outcome = qb::testing::runInChild(
      [] {
        std::atomic<int> calls = 0;
        int argument = 0;
        setAccessibilityDaemonStarter([&](int a) {
          ++calls;
          argument = a;
        });
        // Both names contain "universalaccess" in different case. Together they must lead to a
        // single start, which shows that the match ignores case and that the start is not repeated
        // for each name.
        const Dictionary actions{
            {"ProfileSendNotification",
             Value(Array{Value("a.universalaccess.one"), Value("b.UNIVERSALACCESS.two")})}};
        processPluginInstallActions(&actions, nullptr, "nobody");
        if (calls != 1) return "started " + std::to_string(calls.load()) + " times";
        if (argument != 16) return "argument " + std::to_string(argument);
        return std::string();
      },
      qb::testing::kUnprivilegedUid);
  EXPECT_EQ(outcome, "");
  // This rules out the kick notification in particular, as the two names in the array are not
  // among those in kObserved.
  EXPECT_TRUE(bus_.postedNames().empty());
}

TEST_F(PostInstallActionsTest, NothingToDoPostsNothing) {
  processPluginInstallActions(nullptr, nullptr, "bob");
  const Dictionary actions{{"ProfileSendNotification", Value(Array{})}};
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer stays
  // valid throughout the call.
  processPluginInstallActions(&actions, doneWatcher().get(), "bob");
  EXPECT_TRUE(bus_.postedNames().empty());
  EXPECT_TRUE(agent_->requests().empty());
}

// ----- cloud restrictions

TEST_F(PostInstallActionsTest, CloudRestrictionsAskTheLoginAgentsToCheckIn) {
  // A check-in needs two things at once: a restriction in the managed preferences and a profile
  // with an application access payload. The calls below try each one alone before both together.
  auto withAccess =
      makeProfile("A-1", {payload("com.zorvane.applicationaccess",
                                  Dictionary{{"familyControlsEnabled", Value(true)}})});
  auto withoutAccess = makeProfile("A-2", {payload("com.example.setting")});
  auto watcher = doneWatcher();

  HandleCloudRestrictions(watcher.get(), withAccess.get());
  EXPECT_TRUE(bus_.postedNames().empty());  // no restriction set

  std::filesystem::create_directories(root_.path() / "Library");
  // Writes the device-wide managed value, which from here on meets the first condition for both
  // profiles.
  ASSERT_TRUE(ZEVExtensions::writeManagedPrefsInDomain(
      Dictionary{{"DisableNotesSkyrelSetting", Value(1)}}, kCloudRestrictionsDomain));
  HandleCloudRestrictions(watcher.get(), withoutAccess.get());
  EXPECT_TRUE(bus_.postedNames().empty());
  HandleCloudRestrictions(watcher.get(), withAccess.get());
  EXPECT_EQ(bus_.postedNames(), std::vector<std::string>{"QBKestrinLoginAgentCheckinNotification"});
}

TEST_F(PostInstallActionsTest, CloudSettingsManagedValuesFirst) {
  struct Case {
    const char* what;
    // Listed in the order in which they are consulted: the first source that holds a value
    // decides, even when that value is false.
    std::optional<Value> managedUser, managedDevice, own;
    bool expected;
  };
  // Reading is stricter here than for the install action flags: the string "YES" does not count.
  // Numbers go through their integer value, so 2 is true while 0.5 becomes 0 and is false.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false},
      {"the device's managed value", std::nullopt, Value(true), std::nullopt, true},
      {"the user's managed value wins", Value(false), Value(true), std::nullopt, false},
      {"the user's own value", std::nullopt, std::nullopt, Value(2), true},
      {"a string is not true", std::nullopt, Value("YES"), std::nullopt, false},
      {"a real is its integer value", std::nullopt, Value(0.5), std::nullopt, false},
  };
  const std::string home = "/Users/root";
  directory_.addUser([&] {
    auto root = qb::testing::FakeUserDirectory::makeUser("root", 0);
    root.homeDirectory = home;
    return root;
  }());
  // The home directory is taken relative to the test root, so /Users/root lies below the temporary
  // directory and the machine's own preferences are left alone.
  std::filesystem::create_directories(root_.path() / "Users" / "root" / "Library" / "Preferences");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears both managed levels between cases. The user's own file lies elsewhere and is instead
    // overwritten by each case, with an empty dictionary when the case has no own value; otherwise
    // the 2 of the fourth case would carry over into the fifth.
    std::filesystem::remove_all(root_.path() / "Library/Managed Preferences");
    // A lambda returning void, as ASSERT_TRUE requires. The dictionary is written even when empty,
    // so each source is set afresh for the case.
    auto write = [](const std::optional<Value>& value, auto writer) {
      Dictionary d;
      if (value) d.set("DisableCloudSync", *value);
      ASSERT_TRUE(writer(d));
    };
    write(c.managedUser, [](const Dictionary& d) {
      return ZEVExtensions::writeManagedPrefsInDomain(d, kCloudRestrictionsDomain, "root");
    });
    write(c.managedDevice, [](const Dictionary& d) {
      return ZEVExtensions::writeManagedPrefsInDomain(d, kCloudRestrictionsDomain);
    });
    write(c.own, [&](const Dictionary& d) {
      return ZEVExtensions::writePrefsInDomain(d, kCloudRestrictionsDomain, home);
    });
    EXPECT_EQ(CloudSettingIsTrue("DisableCloudSync"), c.expected);
    // DisableCloudSync is the only key written, so the question whether there is any restriction
    // must have the same answer as the question about this key.
    EXPECT_EQ(HasCloudRestrictionSettings(), c.expected);
  }
}

// ----- the activity notifier

TEST_F(PostInstallActionsTest, TheActivityNotifierHearsOfTheProfileWhenPresent) {
  auto profile = makeProfile("M-1", {payload("com.example.setting")});
  profile->setAssignedUserName("_computerlevel");
  NotifyMarrow(kMarrowActivityInstalled, profile.get());  // absent: nothing happens

  std::vector<MarrowActivity> heard;
  setMarrowActivityNotifier([&](const MarrowActivity& a) { heard.push_back(a); });
  struct Case {
    const char* what;
    std::optional<std::string> managed, install;
    std::optional<std::string> source;
  };
  // The two sources are joined with "::" only when both have text: "MDM" and "UI" give "MDM::UI".
  // An empty string counts as absent, so "" and "Tool" give "Tool" without a separator, and with
  // neither there is no source at all.
  const Case cases[] = {
      {"both sources", "MDM", "UI", "MDM::UI"},
      {"only the install source", std::nullopt, "UI", "UI"},
      {"an empty managed source", "", "Tool", "Tool"},
      {"only the managed source", "MDM", "", "MDM"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    // Passing nullopt removes the value the previous case left on the shared profile. Without
    // that, the second case would still see "MDM".
    profile->setUserData(c.managed ? std::optional<Value>(Value(*c.managed)) : std::nullopt,
                         "ManagedSource");
    profile->setUserData(c.install ? std::optional<Value>(Value(*c.install)) : std::nullopt,
                         "InstallSource");
    NotifyMarrow(kMarrowActivityReplaced, profile.get());
    ASSERT_EQ(heard.size(), 1u);
    // Compares the whole record. The scope is "system" because the profile is assigned to
    // _computerlevel; the checks after the loop show it turn to "user" for bob.
    EXPECT_EQ(heard[0], (MarrowActivity{kMarrowActivityReplaced, "com.example.profile", "M-1",
                                        "Example Org", "Example", "system", c.source}));
  }
  profile->setAssignedUserName("bob");
  heard.clear();
  NotifyMarrow(kMarrowActivityRemoved, profile.get());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].activity, kMarrowActivityRemoved);
  EXPECT_EQ(heard[0].scope, "user");
}

TEST_F(PostInstallActionsTest, SkipMWSilencesTheNotifierOnlyOnInternalMachines) {
  auto profile = makeProfile("M-2", {payload("com.example.setting")});
  int heard = 0;
  setMarrowActivityNotifier([&](const MarrowActivity&) { ++heard; });
  auto root = qb::testing::FakeUserDirectory::makeUser("root", 0);
  root.homeDirectory = "/var/root";
  directory_.addUser(root);
  std::filesystem::create_directories(root_.path() / "var" / "root" / "Library" / "Preferences");
  // The preference is in place before the first call, so the two calls below differ only in the
  // setting file written between them.
  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(Dictionary{{"SkipMW", Value(true)}},
                                                "com.zorvane.Kestrin", "/var/root"));

  qb::platform::LogCapture capture;
  NotifyMarrow(kMarrowActivityInstalled, profile.get());
  EXPECT_EQ(heard, 1);  // not an internal machine: the preference is not looked at

  const auto setting = root_.path() / "etc/quorbis/system-integrity";
  std::filesystem::create_directories(setting.parent_path());
  qb::testing::writeFile(setting, "16\n");
  ::chmod(setting.c_str(), 0644);
  // Now the machine counts as internal and the preference is honoured: the count stays at 1 and
  // the skip is logged.
  NotifyMarrow(kMarrowActivityInstalled, profile.get());
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(capture.contains("Skipping MW notification"));
}

}  // namespace
}  // namespace qb::manager::actions::testing
