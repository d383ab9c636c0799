// The per-user reminder: whom it reminds, what it posts on the bus and when it shows the alert.
#include <gmock/gmock.h>
#include <unistd.h>

#include <quorbis/foundation/ProcessSpawn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "EnrollmentFixture.h"
#include "enrollagent/EnrollAgent.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/sessions/LoginSessions.h"
#include "support/FakeUserDirectory.h"
#include "support/PrivateSystemBus.h"
#include "support/ScriptedAlerts.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

class EnrollmentReminderTest : public EnrollmentTest {
 protected:
  void SetUp() override {
    EnrollmentTest::SetUp();
    directory_.addUser(FakeUserDirectory::makeUser("ada", 501));
    directory_.addUser(FakeUserDirectory::makeUser("bob", 502));
    // Makes ada the administrator of these tests; bob is a known user who is not in the group.
    directory_.addGroup(platform::GroupRecord{"admin", 80, {"ada"}, {}, {}});
  }

  // Runs the reminder inside the test process as the given user and returns its exit status. The
  // identity applies to this one call, and what the program prints is thrown away, since the tests
  // look at the bus, the alerts and the log instead.
  int remind(uid_t uid, std::vector<std::string> arguments = {}) {
    platform::ScopedOverride<platform::CallerIdentity> caller(platform::CallerIdentity{uid, 20});
    std::FILE* null = std::fopen("/dev/null", "w");
    const int status = enrollagent::runEnrollAgent(arguments, null, null);
    std::fclose(null);
    return status;
  }

  // The directory must be declared before its scope, so that the override ends before the object
  // is destroyed.
  FakeUserDirectory directory_;
  platform::ScopedOverride<platform::UserDirectory> directoryScope_{directory_};
  ScriptedAlerts alerts_;
};

TEST_F(EnrollmentReminderTest, RemindsAnAdministratorWhileTheRecordAsksOnTheBusAndOnScreen) {
  PrivateSystemBus bus(root_.path());
  ASSERT_TRUE(bus.running()) << bus.error();
  // Has to come before any connection is opened: the observer here and the reminder later both
  // find the private bus through the exported address.
  bus.exportAddress();
  auto observer = platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(observer.has_value());
  std::vector<platform::notify::Notification> seen;
  // The callback runs while this test calls `wait` or `process` on the observer, so `seen` changes
  // only at those points.
  ASSERT_TRUE((*observer)->addObserver(
      enrollment::kReminderNotificationName,
      [&](const platform::notify::Notification& n) { seen.push_back(n); }));
  // Waits until something has arrived, for at most 20 rounds of 100 ms, about two seconds. An
  // assertion that fails in here leaves just the lambda, and the size check after the call then
  // reports the missing notification.
  auto pump = [&] {
    // Flushed before the reminder returns: what was posted is on its way already.
    for (int i = 0; i < 20 && seen.empty(); ++i) ASSERT_TRUE((*observer)->wait(100ms));
  };

  // Gives ada a graphical session, which the alert needs in addition to the conditions for the
  // notification.
  platform::ScopedOverride<platform::sessions::SessionList> sessions(
      platform::sessions::SessionList{{platform::sessions::LoginSession{"ada"}}});
  struct Case {
    const char* name;
    bool hasRecord;
    uid_t uid;
    std::vector<std::string> arguments;
    bool reminded;
    bool alert;
  };
  // Each row changes one condition. No flag means no reminder even for ada, the flag does not help
  // bob, and `--no-alert` drops the alert but keeps the notification.
  const Case cases[] = {
      {"nothing known yet", false, 501, {}, false, false},
      {"record, not an administrator", true, 502, {}, false, false},
      {"record, administrator in a graphical session", true, 501, {}, true, true},
      {"the notification alone", true, 501, {"--no-alert"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    // Alerts add up over the cases, so each one is judged by how many it added, not by the total.
    const std::size_t alertsBefore = alerts_.shown().size();
    // Removed first, because the flag left by the case before would otherwise make "nothing known
    // yet" depend on the order of the rows.
    std::filesystem::remove(settingsFile(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));
    if (c.hasRecord) setFlag(QB_CloudConfigHasActivationRecordHintFlagFileLocation());
    // Having nobody to remind is a normal outcome: the status is the same whether or not anything
    // was posted.
    EXPECT_EQ(remind(c.uid, c.arguments), enrollagent::kExitDone);
    if (c.reminded) {
      pump();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].userInfo.getString("Object") ? *seen[0].userInfo.getString("Object") : "",
                enrollment::kReminderNotificationObject);
    } else {
      // There is nothing to wait for here, so messages that have already arrived are handled once
      // without the long wait of `pump`.
      ASSERT_TRUE((*observer)->process());
      EXPECT_TRUE(seen.empty());
    }
    const auto shown = alerts_.shown();
    ASSERT_EQ(shown.size(), alertsBefore + (c.alert ? 1 : 0));
    if (c.alert) {
      EXPECT_EQ(shown.back().header, enrollagent::kAlertHeader);
      EXPECT_EQ(shown.back().defaultButton, enrollagent::kAlertButton);
    }
  }

  // Without a graphical session of the user, the bus alone.
  platform::ScopedOverride<platform::sessions::SessionList> elsewhere(
      platform::sessions::SessionList{{platform::sessions::LoginSession{"bob"}}});
  seen.clear();
  EXPECT_EQ(remind(501), enrollagent::kExitDone);
  pump();
  EXPECT_EQ(seen.size(), 1u);
  // The total is still the one alert from the administrator's case, so this run added none.
  EXPECT_EQ(alerts_.shown().size(), 1u);
}

TEST_F(EnrollmentReminderTest, ABusThatCannotBeReachedIsAFailure) {
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because `setenv` may invalidate the pointer that `getenv` returned. `previous` itself
  // is used afterwards only to tell a variable that was unset from one that was empty.
  const std::string kept = previous ? previous : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  // Without a record the reminder would end successfully without needing the bus, and the failure
  // would not show.
  setFlag(QB_CloudConfigHasActivationRecordHintFlagFileLocation());
  const int status = remind(501, {"--no-alert"});
  if (previous) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Checked after the environment has been restored, so that a failure here can't leave the wrong
  // address behind for later tests.
  EXPECT_EQ(status, enrollagent::kExitNotPosted);
  EXPECT_TRUE(log_.contains("could not reach the system bus for the reminder"));
}

// The user unit is one the service manager takes, checked where systemd-analyze is installed.
TEST(EnrollmentReminderUnit, VerifiesWithTheServiceManager) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir root;
  // The unit names the installed helper; verification also checks that it can run, so the
  // checked copy names the one just built.
  std::string unit = readTextFile(QUORBIS_ENROLLAGENT_UNIT);
  const std::string installed = "/quorbis/quorbis-enrollagent";
  // The replaced range runs from "ExecStart=" to the end of the installed path, whatever directory
  // precedes it, and arguments after it are kept. For example,
  // "ExecStart=/a/quorbis/quorbis-enrollagent -x" becomes "ExecStart=" with the built path,
  // followed by " -x".
  const std::size_t at = unit.find("ExecStart=");
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = unit.find(installed, at);
  ASSERT_NE(end, std::string::npos);
  unit.replace(at, end + installed.size() - at,
               std::string("ExecStart=") + QUORBIS_ENROLLAGENT_PATH);
  // systemd takes the type of a unit from the end of its file name, so the copy needs the
  // ".service" suffix.
  const auto file = root / std::string(enrollment::kEnrollAgentLabel).append(".service");
  writeFile(file, unit);
  const auto runtime = root / "run";
  std::filesystem::create_directories(runtime);
  // A user's runtime directory is meant to be accessible to its owner alone, so the sandbox one is
  // given the same mode.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  process::SpawnOptions options;
  options.program = "/usr/bin/systemd-analyze";
  options.arguments = {"--user", "verify", file.string()};
  // Points the user-level check at the sandbox for its runtime and home directories, so that it
  // does not work with those of the person running the tests.
  options.environment = {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + root.path().string(),
                         "PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=warning"};
  options.standardError = 2;  // what it finds wrong shows in the test's output
  auto run = process::runCapturingOutput(options, 64 * 1024);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exitStatus, 0) << run->output;
}

}  // namespace
}  // namespace qb::testing
