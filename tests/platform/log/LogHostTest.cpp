/*
 * Checks how a value is looked up in os-release text and what the process reports about itself for
 * logging: its build version, name, ids and user. The lookup runs on literal strings, so it needs
 * no file. The other tests compare with the running process, and one replaces the identity through
 * ScopedOverride for the length of a block.
 */
#include "platform/log/LogHost.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/base/ScopedOverride.h"

namespace qb::platform {
namespace {

TEST(OsRelease, ReadsPlainQuotedAndEscapedValues) {
  struct Case {
    const char* contents;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"NAME=Debian\nVERSION_ID=\"12\"\n", "VERSION_ID", "12"},
      {"PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'", "PRETTY_NAME",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\\\ name\"\n", "PRETTY_NAME", "A \"quoted\" \\ name"},
      {"BUILD_ID=rolling\r\n", "BUILD_ID", "rolling"},
      {"# VERSION_ID=1\nVERSION_ID=2\nVERSION_ID=3", "VERSION_ID", "3"},  // the last one wins
      {"VERSION_ID_LIKE=9\nXVERSION_ID=8\n", "VERSION_ID", std::nullopt},
      {"VERSION_ID=\n", "VERSION_ID", ""},
      {"VERSION_ID=\"unterminated\n", "VERSION_ID", "\"unterminated"},
      {"", "VERSION_ID", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_EQ(osReleaseValue(c.contents, c.key), c.expected);
  }
}

TEST(LogHost, KnowsTheProcessItRunsIn) {
  EXPECT_FALSE(systemBuildVersion().empty());
  EXPECT_FALSE(programName().empty());
  EXPECT_EQ(currentProcessId(), ::getpid());
  EXPECT_TRUE(onMainThread());
  // Starts as true, so the check below passes only if the lambda ran and stored false. join()
  // comes before the results are read, so the captured locals need no lock.
  bool otherIsMain = true;
  pid_t otherThread = 0;
  std::thread([&] {
    otherIsMain = onMainThread();
    otherThread = currentThreadId();
  }).join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_NE(otherThread, currentThreadId());
}

TEST(LogHost, IdentityIsTheEffectiveUserUnlessATestSetsOne) {
  const LogIdentity real = currentLogIdentity();
  EXPECT_EQ(real.effectiveUid, ::geteuid());
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(real.account.has_value()) << "the test user has no account";
  EXPECT_EQ(real.account->uid, ::geteuid());

  LogIdentity fake;
  fake.effectiveUid = 4242;
  {
    // The override ends at the closing brace; the check after it shows that the real user is back.
    const ScopedOverride<LogIdentity> scoped(fake);
    EXPECT_EQ(currentLogIdentity().effectiveUid, 4242u);
    EXPECT_FALSE(currentLogIdentity().account.has_value());
  }
  EXPECT_EQ(currentLogIdentity().effectiveUid, ::geteuid());
}

}  // namespace
}  // namespace qb::platform
