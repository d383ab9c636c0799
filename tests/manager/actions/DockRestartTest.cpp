/*
 * Checks which process is taken for a user's dock, which profile changes call for a restart, and
 * how the restart goes from user to user. The process table is replaced by one in memory, so no
 * real process is signalled and a dock's return is counted in looks at the table, not in time.
 * RestartDockIfNeeded takes the users from the watcher's uid list, sends SIGTERM through the fake
 * table, and polls the same table until a new dock appears or the polls run out.
 */
#include "manager/actions/DockRestart.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PreferenceFiles.h>
#include <signal.h>

#include <map>
#include <mutex>

#include "ActionsFixtures.h"
#include "platform/base/ScopedOverride.h"
#include "platform/proctable/ProcessTable.h"

namespace qb::manager::actions::testing {
namespace {

namespace proctable = qb::platform::proctable;
using proctable::ProcessEntry;

// A process table in memory. Ending a dock makes the session start a new one after `relaunchAfter`
// further looks at the table (never, when negative).
class FakeProcessTable final : public proctable::ProcessTable {
 public:
  // Each successful look, for whichever uid, moves a pending relaunch one step on; a look at a
  // broken table does not. The new process is added before the copy is made, so the look that
  // completes the countdown already returns it.
  Expected<std::vector<ProcessEntry>, std::error_code> processesOfUser(uid_t uid) const override {
    std::lock_guard lock(mutex_);
    if (broken) return Unexpected(std::make_error_code(std::errc::permission_denied));
    if (pendingLooks_ > 0 && --pendingLooks_ == 0) {
      processes.push_back({nextPid_++, pendingUid_, pendingName_, 'S'});
    }
    std::vector<ProcessEntry> out;
    for (const auto& p : processes) {
      if (p.uid == uid) out.push_back(p);
    }
    return out;
  }
  // Whatever the signal, the process is gone at once. The entry must be a copy, as processesOfUser
  // returns, and not an element of processes, because it is read again after the erase.
  Expected<void, std::error_code> signalProcess(const ProcessEntry& entry, int signal) override {
    std::lock_guard lock(mutex_);
    signals.emplace_back(entry.pid, signal);
    std::erase(processes, entry);
    if (relaunchAfter >= 0) {
      // One is added because the look that reaches zero is the one that shows the process: with
      // relaunchAfter 2 the count starts at 3, two looks find nothing and the third finds the new
      // dock. There is a single pending slot, so ending another dock before then would lose this
      // relaunch.
      pendingLooks_ = relaunchAfter + 1;
      pendingUid_ = entry.uid;
      pendingName_ = entry.command;
    }
    return {};
  }

  // Mutable because the const processesOfUser adds the relaunched process to it.
  mutable std::vector<ProcessEntry> processes;
  std::vector<std::pair<pid_t, int>> signals;
  int relaunchAfter = 2;
  bool broken = false;

 private:
  mutable std::mutex mutex_;
  mutable int pendingLooks_ = 0;
  mutable uid_t pendingUid_ = 0;
  mutable std::string pendingName_;
  // Far above the pids the tests assign, so a pid of 9000 or more marks a relaunched process.
  mutable pid_t nextPid_ = 9000;
};

class DockRestartTest : public ::testing::Test {
 protected:
  // A watcher without a profile is finished by the first change notification that names a user,
  // whatever the uid. That is delivered before the list is set; the list then says whose docks are
  // to be restarted.
  std::shared_ptr<QBCompositorWatcher> watcherFor(std::vector<uid_t> uids) {
    auto watcher = QBCompositorWatcher::initForProfile(nullptr);
    watcher->notificationReceived({std::string(QBProfilePreferencesChangedNotification),
                                   Dictionary{{"ProfileUserUID", Value("1")}}, ""});
    watcher->setUIDs(std::move(uids));
    return watcher;
  }

  ActionsRoot root_;
  RecordingBus bus_{root_.path(), {}};  // keeps the watchers off any real bus
  FakeProcessTable table_;
  // Declared after table_, so the override is removed before the table it points to is destroyed.
  qb::platform::ScopedOverride<proctable::ProcessTable> scoped_{table_};
};

TEST_F(DockRestartTest, TheDockPidOfAUser) {
  EXPECT_EQ(GetUserDockRunningPID(501), -1);
  table_.processes = {{100, 501, "Dock", 'S'}, {101, 502, "Dock", 'S'}, {102, 501, "files", 'S'},
                      {103, 501, "Dock", 'R'}, {104, 501, "Dock", 'Z'}, {105, 501, "Dock", '\0'},
                      {106, 501, "Dockx", 'S'}};
  // 100 and 103 both qualify and the later one wins. 104 is a zombie, 105 has no state, and 106
  // only begins with the name, so none of them counts although they come last.
  EXPECT_EQ(GetUserDockRunningPID(501), 103);  // the last live one listed
  EXPECT_EQ(GetUserDockRunningPID(502), 101);
  EXPECT_EQ(GetUserDockRunningPID(503), -1);
  table_.broken = true;
  // 0 means the table could not be read, as distinct from -1 for a user without a dock.
  EXPECT_EQ(GetUserDockRunningPID(501), 0);
}

TEST_F(DockRestartTest, TheDockNameIsAMachineSettingCutToWhatTheKernelKeeps) {
  EXPECT_EQ(QBDockProcessName(), "Dock");
  std::filesystem::create_directories(root_.path() / "Library/Preferences");
  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(
      Dictionary{{"DockProcessName", Value("plank-dock-for-tests")}}, "com.zorvane.Kestrin"));
  EXPECT_EQ(QBDockProcessName(), "plank-dock-for-tests");
  // The setting has 20 characters, but the kernel keeps 15 of a process name, which is
  // "plank-dock-for-". The full name is still what QBDockProcessName returns; the cut applies when
  // processes are matched.
  table_.processes = {{200, 501, "Dock", 'S'}, {201, 501, "plank-dock-for-", 'S'}};
  EXPECT_EQ(GetUserDockRunningPID(501), 201);
}

TEST_F(DockRestartTest, RestartsOnlyWhenDockOrDesktopSettingsChanged) {
  const Dictionary dock = payload("com.zorvane.dock", Dictionary{{"tilesize", Value(32)}});
  const Dictionary otherDock = payload("com.zorvane.dock", Dictionary{{"tilesize", Value(64)}});
  const Dictionary desk = payload("com.zorvane.desktop", Dictionary{{"override", Value(true)}});
  const Dictionary otherDesk =
      payload("com.zorvane.desktop", Dictionary{{"override", Value(false)}});
  const Dictionary plain = payload("com.example.setting");
  // Dock payloads compared as whole dictionaries: give both revisions the same payload UUIDs.
  auto profile = [](std::string uuid, std::vector<Dictionary> payloads) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // Left to makeProfile, the same dock would become N2-P0 in one revision and O2-P0 in the
      // other and look changed. Numbering by position means equal payloads must also stand at the
      // same place in both lists.
      payloads[i].set("PayloadUUID", Value("PL-" + std::to_string(i)));
    }
    return makeProfile(uuid, std::move(payloads));
  };
  struct Case {
    const char* what;
    std::shared_ptr<QBProfile> newProfile, replaced;
    bool restarted;
  };
  // The third case is the least obvious: the dock is the same in both, but a missing desktop
  // payload in the old revision is enough for a restart. Without any dock or desktop payload
  // nothing is restarted.
  const Case cases[] = {
      {"no dock or desktop payload", profile("N1", {plain}), profile("O1", {plain}), false},
      {"unchanged dock and desktop", profile("N2", {dock, desk}), profile("O2", {dock, desk}),
       false},
      {"unchanged dock, the old revision had no desktop", profile("N3", {dock}),
       profile("O3", {dock}), true},
      {"a new dock", profile("N4", {otherDock, desk}), profile("O4", {dock, desk}), true},
      {"a new desktop", profile("N5", {dock, otherDesk}), profile("O5", {dock, desk}), true},
      {"nothing replaced", profile("N6", {dock}), nullptr, true},
      {"the dock payload removed", profile("N7", {desk}), profile("O7", {dock, desk}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_.signals.clear();
    // Set anew for each case, since a restart leaves a relaunched dock with another pid behind.
    table_.processes = {{300, 501, "Dock", 'S'}};
    auto watcher = watcherFor({501});
    RestartDockIfNeeded(watcher.get(), c.newProfile.get(), c.replaced.get());
    EXPECT_EQ(table_.signals.size(), c.restarted ? 1u : 0u);
    if (c.restarted) {
      EXPECT_EQ(table_.signals[0], (std::pair<pid_t, int>{300, SIGTERM}));
    }
  }
}

TEST_F(DockRestartTest, EndsTheDockOfEveryUserButRootAndWaitsForTheNewOne) {
  auto newProfile = makeProfile("N", {payload("com.zorvane.dock", Dictionary{{"a", Value(1)}}),
                                      payload("com.zorvane.webClip.managed",
                                              Dictionary{{"URL", Value("https://x.example")}})});
  table_.processes = {{400, 0, "Dock", 'S'}, {401, 501, "Dock", 'S'}, {402, 503, "Dock", 'S'}};
  table_.relaunchAfter = 1;
  auto watcher = watcherFor({0, 501, 502, 503});
  RestartDockIfNeeded(watcher.get(), newProfile.get(), nullptr);
  // Root's dock is passed over and 502 has none to end, which leaves two signals. This is an
  // assertion because the next lines index into them.
  ASSERT_EQ(table_.signals.size(), 2u);
  EXPECT_EQ(table_.signals[0].first, 401);
  EXPECT_EQ(table_.signals[1].first, 402);
  // Each was relaunched before the next was ended.
  EXPECT_GE(GetUserDockRunningPID(501), 9000);
  EXPECT_GE(GetUserDockRunningPID(503), 9000);
  EXPECT_EQ(GetUserDockRunningPID(0), 400);

  // A dock that does not come back is given up on after the polls.
  table_.signals.clear();
  // With a negative value no relaunch is scheduled, so the call can return only by giving up. The
  // table stays readable, hence -1 and not 0 at the end.
  table_.relaunchAfter = -1;
  table_.processes = {{500, 501, "Dock", 'S'}};
  RestartDockIfNeeded(watcherFor({501}).get(), newProfile.get(), nullptr);
  EXPECT_EQ(table_.signals.size(), 1u);
  EXPECT_EQ(GetUserDockRunningPID(501), -1);
}

}  // namespace
}  // namespace qb::manager::actions::testing
