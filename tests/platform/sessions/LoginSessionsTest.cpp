/*
 * Writes a file of raw login records and checks which of them are taken as graphical sessions. A
 * record counts when it is a live login with a user name whose line or host names an X display.
 * Order and duplicates are kept, and a missing file gives no answer instead of an empty list.
 */
#include "platform/sessions/LoginSessions.h"

#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>

#include "platform/base/ScopedOverride.h"
#include "support/TestSupport.h"

namespace qb::platform::sessions {
namespace {

utmpx record(short type, const char* user, const char* line, const char* host = "") {
  // Zeroed first, so that unset fields hold no stray bytes; strncpy may leave a full field without
  // a null, which utmpx allows.
  utmpx entry{};
  entry.ut_type = type;
  std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
  std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
  std::strncpy(entry.ut_host, host, sizeof entry.ut_host);
  return entry;
}

TEST(LoginSessionsTest, LoginRecordsOnAnXDisplayInRecordOrder) {
  qb::testing::TempDir dir;
  const std::string file = (dir / "utmp").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (const utmpx& entry : {
             record(USER_PROCESS, "alice", ":0"),
             record(USER_PROCESS, "bob", "pts/0", "10.0.0.5"),  // a remote shell
             record(USER_PROCESS, "carol", "pts/1", ":1"),      // a terminal on a display
             record(DEAD_PROCESS, "dave", ":2"),                // logged out
             record(LOGIN_PROCESS, "LOGIN", "tty1"),
             record(USER_PROCESS, "alice", ":0"),
             record(USER_PROCESS, "", ":3"),
         }) {
      out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
  }
  const auto sessions = graphicalSessionsFromLoginRecords(file);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, (std::vector<LoginSession>{{"alice"}, {"carol"}, {"alice"}}));
  EXPECT_EQ(graphicalSessionsFromLoginRecords((dir / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace qb::platform::sessions
