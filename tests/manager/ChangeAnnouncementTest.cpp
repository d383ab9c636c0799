// The change notification reaches other processes on the system bus, user info intact; without a
// bus the post is logged and nothing else happens.
#include "manager/ChangeAnnouncement.h"

#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/log/SystemLog.h"
#include "platform/notify/NotificationCenter.h"
#include "support/PrivateSystemBus.h"
#include "support/TestSupport.h"

namespace qb::manager {
namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// The test plays both sides: it posts through the library, and a second connection to the same
// private bus collects what arrives.
TEST(ChangeAnnouncement, ObserversSeeTheInstalledProfilesDidChangeNotification) {
  qb::testing::TempDir root;
  qb::testing::PrivateSystemBus bus(root.path());
  if (!bus.running()) GTEST_SKIP() << bus.error();
  // The address has to be exported before the observer connects and before the post, so that both
  // use the private bus and not the machine's.
  bus.exportAddress();
  auto observer = platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(observer);
  std::vector<platform::notify::Notification> seen;
  ASSERT_TRUE((*observer)->addObserver(
      QBInstalledProfilesDidChangeNotification,
      [&](const platform::notify::Notification& n) { seen.push_back(n); }));

  const Dictionary info{{"ProfileUUID", Value("PU")},
                        {"ProfileUserUID", Value("0")},
                        {"ProfileAction", Value("Install")},
                        {"ProfileTypes", Value(Array{Value("com.example.a")})}};
  postInstalledProfilesDidChange(info);

  // Delivery is asynchronous, so the loop pumps the observer in slices of 100 ms and gives up
  // after 5 seconds. It ends at the first notification.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE((*observer)->wait(std::chrono::milliseconds(100)));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "QBInstalledProfilesDidChangeNotification");
  EXPECT_EQ(seen[0].userInfo, info);
}

TEST(ChangeAnnouncement, WithoutABusThePostIsLogged) {
  qb::testing::TempDir root;
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because `setenv` below may invalidate the text `getenv` returned; afterwards `previous`
  // is just compared with null.
  const std::string saved = previous != nullptr ? previous : "";
  // Nothing listens at this path in the fresh directory, so connecting fails.
  const std::string missing = "unix:path=" + (root / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
  platform::LogCapture log;
  postInstalledProfilesDidChange(Dictionary{});
  EXPECT_TRUE(log.contains("QBInstalledProfilesDidChangeNotification"));
  // A variable that was unset is unset again, not left as an empty string.
  if (previous != nullptr) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace qb::manager
