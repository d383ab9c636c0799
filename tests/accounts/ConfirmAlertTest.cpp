/*
 * Checks ConfirmAlertQuery with ScriptedAlerts, which supplies the answer and records the request.
 * One test compares that record field by field, another feeds raw answers through and checks what
 * the caller receives, and the last takes both display variables away so that no alert can be put
 * up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "accounts/alerts/ConfirmAlert.h"
#include "platform/base/FileSystemRoot.h"
#include "support/ScriptedAlerts.h"

namespace {

using qb::accounts::ConfirmAlertQuery;
using qb::platform::alerts::AlertRequest;

TEST(ConfirmAlertTest, TwoButtonsAnsweredWithTheAlternate) {
  qb::testing::ScriptedAlerts alerts({1});
  EXPECT_EQ(ConfirmAlertQuery("Restart now?", std::nullopt, "Restart", "Later"), 1);
  const auto shown = alerts.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].header, "Restart now?");
  EXPECT_FALSE(shown[0].message);
  EXPECT_EQ(shown[0].defaultButton, "Restart");
  EXPECT_EQ(shown[0].alternateButton, "Later");
  EXPECT_FALSE(shown[0].otherButton);
  EXPECT_EQ(shown[0].iconPath, qb::platform::underRoot(qb::accounts::kProfilesPanelIconPath));
}

TEST(ConfirmAlertTest, AnswersAreTheServicesReducedToTwoBits) {
  struct Case {
    int given;
    int expected;
  };
  // Only the low two bits of the answer survive: 4 is binary 100 and gives 0, 6 is 110 and gives
  // 2.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    qb::testing::ScriptedAlerts alerts({c.given});
    EXPECT_EQ(ConfirmAlertQuery("H", "M", "A", "B", "C"), c.expected);
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].otherButton, "C");
  }
}

// Environment variables set for the life of the object, restored after.
class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    // Copied at once, since changing the environment may invalidate the pointer from getenv. A
    // variable that was not set leaves saved_ empty, and the destructor then leaves it unset.
    if (const char* value = std::getenv(name)) saved_ = value;
    ::unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
  }

 private:
  // Not copied, so the name must outlive the object; the test passes literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ConfirmAlertTest, WithNoWayToAskTheAnswerIsCancelled) {
  ScopedUnsetEnv display("DISPLAY");
  ScopedUnsetEnv wayland("WAYLAND_DISPLAY");
  EXPECT_EQ(ConfirmAlertQuery("Log out?", "Now", "Log Out", "Stay", "Never"), 3);
}

}  // namespace
