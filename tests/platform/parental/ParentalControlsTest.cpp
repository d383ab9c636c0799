/*
 * Checks when the parental controls service counts as absent and what holds then. open() has to
 * return null both when no bus answers and when the bus has no accounts service, and
 * NoParentalControls has to let a launch through. The bus is chosen through an environment
 * variable that BusAddress sets and later restores.
 */
#include "platform/parental/MalcontentParentalControls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/PrivateSystemBus.h"
#include "support/TempRoot.h"

namespace {

// Points DBUS_SYSTEM_BUS_ADDRESS elsewhere for the object's life.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    // The optional keeps an unset variable apart from an empty one, so the destructor can unset
    // what was not there. The text is copied because setenv() may invalidate the pointer from
    // getenv().
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddress() {
    if (previous_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(ParentalControls, WithoutABusOrAnAccountsServiceThereIsNoService) {
  qb::testing::TempRoot root("qbm");
  {
    BusAddress nowhere("unix:path=" + (root / "no-bus").string());
    EXPECT_EQ(qb::platform::MalcontentParentalControls::open(), nullptr);
  }
  // A bus on which nobody keeps app filters.
  qb::testing::PrivateSystemBus bus(root);
  if (!bus.running()) GTEST_SKIP() << bus.error();
  BusAddress quiet(bus.address());
  EXPECT_EQ(qb::platform::MalcontentParentalControls::open(), nullptr);
}

TEST(ParentalControls, NoServiceRestrictsNothing) {
  const qb::platform::NoParentalControls none;
  qb::platform::LaunchRefusal reason = qb::platform::LaunchRefusal::Blocked;
  EXPECT_FALSE(none.available());
  EXPECT_FALSE(none.hasAppLaunchRestrictions(1000));
  EXPECT_TRUE(none.mayLaunch("/usr/bin/true", 1000, qb::platform::LaunchKind::ExtensionExecutable,
                             &reason));
}

}  // namespace
