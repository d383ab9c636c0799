/*
 * Checks how a compositor watcher decides that it is done, and how waitForCompositor turns that
 * into true or false. The table test calls notificationReceived directly, so its results depend on
 * no bus or timing, while the two wait tests post over the fixture's private bus from a second
 * connection. A watcher keeps state between notifications, so each case makes a new one and the
 * order of its steps matters. The lookup of logged-in users needs no bus and runs on a faked user
 * directory and session list instead.
 */
#include "manager/actions/CompositorWatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "ActionsFixtures.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "platform/sessions/LoginSessions.h"
#include "support/FakeUserDirectory.h"

namespace qb::manager::actions::testing {
namespace {

using qb::platform::notify::Notification;

// Notifications carry the uid as text; this is the one a watcher without a uid list waits for.
const std::string kEuid = std::to_string(::geteuid());

Notification changed(Dictionary userInfo) {
  return Notification{std::string(QBProfilePreferencesChangedNotification), std::move(userInfo),
                      ":1.1"};
}
// The uid is a string so that a step can also pass one that is not a number.
Notification forUser(std::string uid, std::string uuid = "ABC-1") {
  return changed(Dictionary{{"ProfileUserUID", Value(uid)}, {"ProfileUUID", Value(uuid)}});
}

class CompositorWatcherTest : public ::testing::Test {
 protected:
  // A constructor cannot fail a test, so a bus that did not start is reported here, before any
  // watcher is made.
  void SetUp() override { ASSERT_TRUE(bus_.ready()) << bus_.error(); }

  ActionsRoot root_;
  // Declared after root_ because its initializer uses the root's path. The empty name list records
  // nothing; the object is here to export the private bus's address.
  RecordingBus bus_{root_.path(), {}};
};

TEST_F(CompositorWatcherTest, CountsTheNotificationsOfItsProfileAndUsers) {
  struct Step {
    Notification notification;
    // What isDone() must return right after this step, with all the earlier steps of the case
    // already counted.
    bool doneAfter;
  };
  struct Case {
    const char* what;
    // No value means the watcher is made from a null profile and so has no UUID to compare.
    std::optional<std::string> uuid;
    std::function<void(QBCompositorWatcher&)> setUp;
    std::vector<Step> steps;
  };
  const auto none = [](QBCompositorWatcher&) {};
  const Case cases[] = {
      {"without a uid list, the caller's own uid, UUID compared ignoring case",
       "ABC-1",
       none,
       {{forUser(std::to_string(::geteuid() + 1)), false},
        {forUser(kEuid, "XYZ-9"), false},
        {forUser(kEuid, "abc-1"), true}}},
      {"every listed user once",
       "ABC-1",
       [](QBCompositorWatcher& w) {
         // Two users are outstanding. The first 501 leaves 502, the repeated 501 changes nothing,
         // 502 for another profile is ignored, and 502 sent as an integer finishes the watcher.
         w.setUIDs(std::vector<uid_t>{501, 502});
       },
       {{forUser("501"), false},
        {forUser("501"), false},
        {forUser("502", "OTHER"), false},
        {changed(Dictionary{{"ProfileUserUID", Value(502)}, {"ProfileUUID", Value("ABC-1")}}),
         true}}},
      {"an empty list never finishes",
       "ABC-1",
       [](QBCompositorWatcher& w) { w.setUIDs(std::vector<uid_t>{}); },
       {{forUser(kEuid), false}, {forUser("501"), false}}},
      {"forgetting the list keeps the outstanding users",
       "ABC-1",
       [](QBCompositorWatcher& w) {
         w.setUIDs(std::vector<uid_t>{501});
         // Clearing the list does not bring back the default: the caller's own uid still counts
         // for nothing and 501 remains the one to wait for.
         w.setUIDs(std::nullopt);
       },
       {{forUser(kEuid), false}, {forUser("501"), true}}},
      {"a second list replaces the first",
       "ABC-1",
       [](QBCompositorWatcher& w) {
         w.setUIDs(std::vector<uid_t>{501});
         // The lists are not merged. A notification for 501 no longer counts, and 777 alone
         // finishes the watcher.
         w.setUIDs(std::vector<uid_t>{777});
       },
       {{forUser("501"), false}, {forUser("777"), true}}},
      {"no profile UUID: the first notification of any profile",
       std::nullopt,
       none,
       {{forUser("12345", "ANY-PROFILE"), true}}},
      {"without ProfileUserUID nothing counts, not even without a UUID",
       std::nullopt,
       none,
       {{changed(Dictionary{{"ProfileUUID", Value("ABC-1")}}), false},
        {forUser("not-a-uid"), false},
        {Notification{"SomethingElse", Dictionary{{"ProfileUserUID", Value(kEuid)}}, ""}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = makeProfile(c.uuid.value_or(""), {payload("com.example.setting")});
    auto watcher = QBCompositorWatcher::initForProfile(c.uuid ? profile.get() : nullptr);
    c.setUp(*watcher);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      watcher->notificationReceived(c.steps[i].notification);
      EXPECT_EQ(watcher->isDone(), c.steps[i].doneAfter);
    }
  }
}

TEST_F(CompositorWatcherTest, UidListsAndTheirLogLines) {
  // The capture starts before the watcher is made, because the line about the missing UUID is
  // logged during creation.
  qb::platform::LogCapture capture;
  auto watcher = QBCompositorWatcher::initForProfile(nullptr);
  EXPECT_TRUE(
      capture.contains("QBCompositorWatcher.initForProfile found NULL profile UUID for ID"));
  EXPECT_EQ(watcher->getUIDs(), std::vector<uid_t>{::geteuid()});
  // The default of the caller's own uid does not count as a list already set, so this first call
  // logs nothing. The next call does log, yet still replaces the list.
  watcher->setUIDs(std::vector<uid_t>{501, 502});
  EXPECT_FALSE(capture.contains("uids have already been set up"));
  watcher->setUIDs(std::vector<uid_t>{503});
  EXPECT_TRUE(capture.contains("QBCompositorWatcher uids have already been set up"));
  EXPECT_EQ(watcher->getUIDsArray(), (Array{Value(503)}));
  watcher->notificationReceived(changed(Dictionary{{"ProfileUUID", Value("X")}}));
  EXPECT_TRUE(capture.contains(
      "QBCompositorWatcher QBProfilePreferencesChangedNotification did not contain "
      "'ProfileUserUID'"));
}

TEST_F(CompositorWatcherTest, TheWaitEndsAsSoonAsTheNotificationsArrive) {
  auto profile = makeProfile("ABC-1", {payload("com.example.setting")});
  auto poster = qb::platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(poster);

  // Posted before the wait: a single-threaded waiter handles them on its first poll.
  auto watcher = QBCompositorWatcher::initForProfile(profile.get());
  watcher->setUIDs(std::vector<uid_t>{501, 502});
  // 999 is not on the list and must not stand in for 502. The lower-case UUID shows that the
  // comparison ignores case over the bus too.
  for (const char* uid : {"501", "999", "502"}) {
    ASSERT_TRUE((*poster)->post(QBProfilePreferencesChangedNotification,
                                {{"ProfileUserUID", Value(uid)}, {"ProfileUUID", Value("abc-1")}}));
  }
  EXPECT_TRUE(waitForCompositor(watcher.get(), "still waiting"));

  // Posted while the wait is under way.
  auto later = QBCompositorWatcher::initForProfile(profile.get());
  // The delay lets the main thread enter the wait first, so the notification has to be picked up
  // by a later poll.
  std::thread agent([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*poster)->post(QBProfilePreferencesChangedNotification,
                          {{"ProfileUserUID", Value(kEuid)}, {"ProfileUUID", Value("ABC-1")}});
  });
  EXPECT_TRUE(waitForCompositor(later.get()));
  // The thread uses poster by reference, so it must end before poster goes out of scope;
  // destroying a joinable std::thread would also end the process.
  agent.join();
}

TEST_F(CompositorWatcherTest, TheWaitRunsOutWhenNothingComes) {
  auto profile = makeProfile("ABC-1", {payload("com.example.setting")});
  auto watcher = QBCompositorWatcher::initForProfile(profile.get());
  qb::platform::LogCapture capture;
  EXPECT_FALSE(waitForCompositor(watcher.get(), "still waiting"));
  EXPECT_TRUE(
      capture.contains("QBCompositorWatcher gave up waiting for the preferences of profile ABC-1"));
  int polls = 0;
  // The comparison adds 1 for each record equal to the message passed to the wait, which is logged
  // once per poll. The sum therefore shows that the wait used up exactly its allowed polls.
  for (const auto& record : capture.records()) polls += record.message == "still waiting";
  EXPECT_EQ(polls, kCompositorWaitPolls);
  EXPECT_FALSE(waitForCompositor(nullptr));
}

TEST(CompositorWatcherUsersTest, LoggedInUsersAreThoseWithASessionBesidesRoot) {
  qb::testing::FakeUserDirectory directory;
  directory.addUser(qb::testing::FakeUserDirectory::makeUser("bob", 501));
  directory.addUser(qb::testing::FakeUserDirectory::makeUser("alice", 1502),
                    qb::testing::FakeUserDirectory::Source::Network);
  // Root is in the directory on purpose: it must be left out for being root, not for being
  // unknown.
  directory.addUser(qb::testing::FakeUserDirectory::makeUser("root", 0));
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scoped(directory);
  using qb::platform::sessions::LoginSession;
  {
    qb::platform::ScopedOverride<qb::platform::sessions::SessionList> sessions(
        std::vector<LoginSession>{{"root"}, {"alice"}, {"ghost"}, {"bob"}, {"alice"}});
    // The result follows the order of the sessions. Root is skipped, alice gives 1502, ghost is
    // dropped because the directory does not know it, bob gives 501, and alice's second session
    // adds nothing.
    EXPECT_EQ(QBCompositorWatcher::gatherLoggedInUserUIDs(), (std::vector<uid_t>{1502, 501}));
  }
  // No value stands for a session list that cannot be had, which gives an empty result and not an
  // error.
  qb::platform::ScopedOverride<qb::platform::sessions::SessionList> none(std::nullopt);
  EXPECT_TRUE(QBCompositorWatcher::gatherLoggedInUserUIDs().empty());
}

}  // namespace
}  // namespace qb::manager::actions::testing
