/*
 * Tests named notifications that carry a property-list dictionary over a system bus. The fixture
 * starts a private bus for each of its tests, and open() connects a center to it. Observers are
 * registered by name and called while the test sits in wait(), so after a post the test has to
 * keep waiting until the callback has run. Posts come from the same center, from a second one and
 * from another process. The last two tests need no running bus: one opens an address with nothing
 * behind it, the other decodes user info bytes directly.
 */
#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/PrivateSystemBus.h"
#include "support/TestSupport.h"

namespace qb::platform::notify {
namespace {

using namespace std::chrono_literals;

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<qb::testing::PrivateSystemBus>(root_.path());
    ASSERT_TRUE(bus_->running()) << bus_->error();
    // openSystemBus() takes no address, so the private bus has to be exported before a test calls
    // open().
    bus_->exportAddress();
  }

  // A failure is recorded but does not end the test here; the result is then null, so callers
  // assert on it before use.
  std::unique_ptr<NotificationCenter> open() {
    auto center = NotificationCenter::openSystemBus();
    EXPECT_TRUE(center) << center.error().message();
    return center ? std::move(*center) : nullptr;
  }

  // Waits in short slices, the way the library's waiters poll, until `done` or two seconds.
  static bool pumpUntil(NotificationCenter& center, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // A failed wait() ends the loop with false at once. When time runs out, done() is asked once
    // more, because the last wait may have delivered what was missing.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto r = center.wait(100ms);
      if (!r) return false;
    }
    return done();
  }

  // Declared before bus_ and so destroyed after it: the directory outlives the bus that was given
  // its path.
  qb::testing::TempDir root_;
  std::unique_ptr<qb::testing::PrivateSystemBus> bus_;
};

TEST_F(NotificationCenterTest, ObserverSeesOnlyItsNameWithTheUserInfo) {
  auto poster = open();
  auto observer = open();
  ASSERT_TRUE(poster && observer);
  std::vector<Notification> seen;
  ASSERT_TRUE(observer->addObserver("QBProfilePreferencesChangedNotification",
                                    [&](const Notification& n) { seen.push_back(n); }));

  const plist::Dictionary info{{"ProfileUserUID", "501"}, {"ProfileUUID", "ABC-1"}};
  // Posted before the two expected notifications, so if the name were not filtered, this one would
  // arrive ahead of them and spoil the count and seen[0].
  ASSERT_TRUE(poster->post("SomeOtherNotification", {{"x", 1}}));
  ASSERT_TRUE(poster->post("QBProfilePreferencesChangedNotification", info));
  ASSERT_TRUE(poster->post("QBProfilePreferencesChangedNotification", {}));

  ASSERT_TRUE(pumpUntil(*observer, [&] { return seen.size() >= 2; }));
  // Nothing else was pending: the other name never reached this observer.
  auto more = observer->wait(200ms);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "QBProfilePreferencesChangedNotification");
  EXPECT_EQ(seen[0].userInfo, info);
  EXPECT_TRUE(seen[1].userInfo.empty());
  EXPECT_FALSE(seen[0].sender.empty());
}

TEST_F(NotificationCenterTest, NamesWithQuotesAndDotsAreMatchedExactly) {
  auto center = open();
  ASSERT_TRUE(center);
  // The quote and the backslash would upset a bus match rule that did not escape them. The last
  // name is a prefix of the first, so matching by prefix would call its observer for the wrong
  // post.
  const std::vector<std::string> names = {"com.zorvane.UAContrastDidChange", "it's", "a'b\\'c",
                                          "com.zorvane.UAContrast"};
  std::vector<std::string> seen;
  for (const auto& name : names) {
    ASSERT_TRUE(center->addObserver(name, [&seen, name](const Notification& n) {
      EXPECT_EQ(n.name, name);
      seen.push_back(n.name);
    }));
  }
  for (const auto& name : names) ASSERT_TRUE(center->post(name, {}));
  ASSERT_TRUE(pumpUntil(*center, [&] { return seen.size() >= names.size(); }));
  // Comparing the whole vector checks the order too: the notifications arrive as they were posted,
  // one for each name.
  EXPECT_EQ(seen, names);
}

// The waiter is single-threaded and only polls: a notification posted by another process while
// it waits must end the wait, not the next slice after it.
TEST_F(NotificationCenterTest, SingleThreadedWaiterSeesAnotherProcessesPost) {
  auto center = open();
  ASSERT_TRUE(center);
  bool done = false;
  ASSERT_TRUE(center->addObserver(
      "Ping", [&](const Notification& n) { done = n.userInfo.getString("from") != nullptr; }));
  // An ordinary user posts: the system bus lets anyone send signals.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens a connection of its own instead of using the parent's center. It leaves
  // through _exit(), so it runs neither the fixture's teardown nor the exit handlers copied from
  // the parent.
  if (child == 0) {
    ::usleep(200 * 1000);  // let the parent block in its wait first
    // The group is given up first, because after setuid() the process may no longer change it.
    // Exit code 2 tells a failed change of ids from a failed post, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto poster = NotificationCenter::openSystemBus();
    ::_exit(poster && (*poster)->post("Ping", {{"from", "child"}}) ? 0 : 1);
  }
  const auto start = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - start < 5s) {
    ASSERT_TRUE(center->wait(5s));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(done);
}

TEST_F(NotificationCenterTest, RemovedObserverIsNotCalledAndMayRemoveItself) {
  auto center = open();
  ASSERT_TRUE(center);
  int first = 0;
  int second = 0;
  // The callback needs its own token, which is known only once addObserver() has returned, so it
  // reads it through this variable. The variable is filled before the first post.
  ObserverToken self = 0;
  auto token = center->addObserver("N", [&](const Notification&) {
    ++first;
    center->removeObserver(self);
  });
  ASSERT_TRUE(token);
  self = *token;
  auto other = center->addObserver("N", [&](const Notification&) { ++second; });
  ASSERT_TRUE(other);
  ASSERT_TRUE(center->post("N", {}));
  // Both observers have to run for the first post, even though one removes itself during that
  // delivery.
  ASSERT_TRUE(pumpUntil(*center, [&] { return first == 1 && second == 1; }));
  center->removeObserver(*other);
  center->removeObserver(*other);  // twice is harmless
  ASSERT_TRUE(center->post("N", {}));
  // Gives the second post time to arrive; the counters must then still be 1.
  ASSERT_TRUE(center->wait(300ms));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(NotificationCenterTest, RefusesWhatCannotTravel) {
  auto center = open();
  ASSERT_TRUE(center);
  EXPECT_FALSE(center->post("", {}));
  EXPECT_FALSE(center->post(std::string(2000, 'n'), {}));
  EXPECT_FALSE(center->post("bad\xff", {}));
  // The data alone already has kMaxUserInfoBytes bytes, so the encoded dictionary around it goes
  // over the limit.
  EXPECT_FALSE(center->post("big", {{"blob", plist::Data(std::string(kMaxUserInfoBytes, 'x'))}}));
  EXPECT_FALSE(center->addObserver("", [](const Notification&) {}));
  EXPECT_FALSE(center->addObserver("x", nullptr));
}

TEST(NotificationCenterNoBus, OpeningAMissingBusFails) {
  qb::testing::TempDir root;
  auto center = NotificationCenter::openAddress("unix:path=" + (root / "none").string());
  EXPECT_FALSE(center);
}

TEST(NotificationUserInfo, DecodesDictionariesAndRefusesEverythingElse) {
  // No bytes at all are accepted, unlike bytes that are there but do not hold a binary dictionary.
  EXPECT_TRUE(decodeUserInfo({}));
  const auto dict = plist::writeBinary(plist::Value(plist::Dictionary{{"k", "v"}}));
  ASSERT_TRUE(dict);
  auto decoded = decodeUserInfo(*dict);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->getString("k"), "v");
  // The right format with the wrong type: a well-formed binary list whose top object is an array.
  const auto array = plist::writeBinary(plist::Value(plist::Array{}));
  ASSERT_TRUE(array);
  EXPECT_FALSE(decodeUserInfo(*array));
  EXPECT_FALSE(decodeUserInfo(qb::testing::bytesOf("not a plist")));
  const auto xml = plist::writeXml(plist::Value(plist::Dictionary{{"k", "v"}}));
  ASSERT_TRUE(xml);
  EXPECT_FALSE(decodeUserInfo(*xml));  // the signal body holds the binary form only
}

}  // namespace
}  // namespace qb::platform::notify
