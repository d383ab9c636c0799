/*
 * Runs GetLoggedInUserShortNames over a table of session lists, each standing in for the system's
 * list during one pass of the loop. Names are expected in order of first appearance without
 * repeats, and a result with no names is expected as nullopt, not as an empty vector.
 */
#include <gtest/gtest.h>

#include "accounts/users/LocalUsers.h"
#include "platform/base/ScopedOverride.h"
#include "platform/sessions/LoginSessions.h"

namespace {

using qb::accounts::GetLoggedInUserShortNames;
using qb::platform::sessions::LoginSession;
using Names = std::optional<std::vector<std::string>>;

TEST(LoggedInUsersTest, EachUserOnceInSessionOrder) {
  struct Case {
    const char* what;
    // nullopt means there is no list at all, an empty vector a list without sessions; the table
    // expects nullopt for both.
    std::optional<std::vector<LoginSession>> sessions;
    bool skipRoot;
    Names expected;
  };
  const Case cases[] = {
      {"root skipped, a user with two sessions once",
       std::vector<LoginSession>{{"root"}, {"bob"}, {"alice"}, {"bob"}}, true,
       std::vector<std::string>{"bob", "alice"}},
      {"root kept when asked", std::vector<LoginSession>{{"bob"}, {"root"}}, false,
       std::vector<std::string>{"bob", "root"}},
      {"only root, skipped", std::vector<LoginSession>{{"root"}, {"root"}}, true, std::nullopt},
      {"sessions without a user name", std::vector<LoginSession>{{""}}, false, std::nullopt},
      {"no graphical session", std::vector<LoginSession>{}, true, std::nullopt},
      {"no session list", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::platform::ScopedOverride<const qb::platform::sessions::SessionList> scoped(c.sessions);
    EXPECT_EQ(GetLoggedInUserShortNames(c.skipRoot), c.expected);
  }
}

}  // namespace
