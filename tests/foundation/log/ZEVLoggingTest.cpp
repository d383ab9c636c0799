// The legacy debug log: its settings, filter, line format, file location, rolling and permissions.
#include "foundation/log/ZEVLogging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quorbis/foundation/PlistCodec.h>

#include "foundation/log/Log.h"
#include "foundation/log/ZEVLoggingTesting.h"
#include "platform/base/ScopedOverride.h"
#include "platform/log/LogHost.h"
#include "platform/log/SystemLog.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using platform::LogCapture;
using platform::LogIdentity;
using platform::SystemLogType;
using platform::UserAccount;
using qb::testing::TempDir;

// Four MiB, 4 * 1024 * 1024. A log of exactly this size is still appended to; one byte more makes
// the next first open roll it.
constexpr std::uintmax_t kThreshold = 4194304;
// Both settings paths are relative on purpose: they are joined to the test's root with operator/,
// and a leading slash would make the join drop the root and point at the real system folders.
constexpr const char* kManaged = "Library/Managed Preferences/com.zorvane.ZEVDebug.plist";
constexpr const char* kUnmanaged = "Library/Preferences/com.zorvane.ZEVDebug.plist";

using Entries = plist::Dictionary;

// Reads in binary mode so the bytes come back unchanged. A file that cannot be opened gives an
// empty string, so a check that some text is absent also holds when there is no file at all.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The newline is dropped from every line and a final newline adds no empty entry: "a\nb\n" gives
// two lines. The exact line counts in the tests below depend on that.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses lstat, so a symbolic link reports itself and not its target. The mask keeps the permission
// bits with set-id and sticky bits and drops the file type; a failed lstat records a failure and
// returns 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh process, as far as the legacy log can tell: its own root, the settings unread and
// an identity the test chooses (the super-user with a home by default).
class LegacyLog : public ::testing::Test {
 protected:
  // The log keeps its settings, level and open stream for the whole process, so they are reset
  // before the test, in case earlier code in this process used the log, and again in TearDown,
  // while the root and the identity of this test are still in place.
  void SetUp() override {
    useIdentity(0, 0, "/root");
    detail::resetZEVLoggingForTesting();
  }
  void TearDown() override { detail::resetZEVLoggingForTesting(); }

  // Gives the effective user and the account the same uid. Call it before the first log call of a
  // test or after a reset, because the place of the log is settled when it is first opened.
  void useIdentity(uid_t uid, gid_t gid, std::optional<std::string> home) {
    identity_.effectiveUid = uid;
    identity_.account = UserAccount{uid, gid, std::move(home)};
  }
  void useIdentity(const LogIdentity& identity) { identity_ = identity; }

  // Settings files may be in any property-list form; the binary one holds every kind of value.
  fs::path writeSettings(const Entries& entries, const char* where = kManaged) {
    // The default place is the managed file, which wins over the unmanaged one. The path is
    // returned so a test can change the file's owner or move it.
    const auto bytes = plist::writeBinary(plist::Value(entries));
    EXPECT_TRUE(bytes.has_value());
    const fs::path path = root_ / where;
    qb::testing::writeFile(path, std::string(bytes->begin(), bytes->end()));
    return path;
  }

  fs::path sharedLog() const { return root_ / "Library/Logs/Kestrin/Kestrin.log"; }
  std::string sharedLogText() const { return fileText(sharedLog()); }

  // Declaration order matters here: identity_ must exist before scopedIdentity_ is built from it,
  // and destruction runs in reverse, so the override ends before the identity and the root go
  // away.
  qb::testing::TempRoot root_;
  LogIdentity identity_;
  platform::ScopedOverride<LogIdentity> scopedIdentity_{identity_};
  LogCapture capture_;  // keeps every system-log line of these tests in the process
};

TEST(LegacyFilter, LetsThroughWhatTheDebugLevelAsksFor) {
  struct Case {
    int debugLevel;
    int level;
    bool passes;
  };
  // The positive rows fit one bit per level, 1 << (level + 7): level 1 needs 256, level 2 needs
  // 512, level 5 needs 0x1000. So 768 = 256 + 512 passes 1 and 2 but not 5, and 0x7300 lacks 0x400
  // and refuses level 3. Level 0 needs no bit. Negative values are special: -99 passes each level
  // tried, -3 refuses even level 0, and -2 refuses 5 but lets 0, 1 and 7 through.
  const Case cases[] = {
      {768, 0, true},    {768, 1, true},     {768, 2, true},     {768, 5, false},
      {256, 1, true},    {256, 2, false},    {512, 1, false},    {512, 2, true},
      {0, 0, true},      {0, 1, false},      {0x1000, 5, true},  {0x2000, 6, true},
      {0x4000, 7, true}, {0x4000, 6, false}, {0x7300, 3, false}, {-99, 1, true},
      {-99, 5, true},    {-99, 42, true},    {-3, 0, false},     {-3, 1, false},
      {-2, 5, false},    {-2, 1, true},      {-2, 0, true},      {-2, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug level " << c.debugLevel << ", level " << c.level);
    EXPECT_EQ(detail::legacyFilterPasses(c.debugLevel, c.level), c.passes);
  }
}

TEST(LegacySettings, ReadIntegersTheWayTheSettingsFileMeansThem) {
  // Reading skips leading blanks, takes a sign and decimal digits and stops at the first other
  // character: "12abc" gives 12, and "0x300" gives 0 because it stops at the x. Text without
  // digits is 0, and values beyond 32 bits are held at the nearest limit instead of wrapping.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"768", 768},
      {"-99", -99},
      {" 42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x300", 0},
      {"-", 0},
      {"1 2", 1},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::legacyIntValue(text), value);
  }
}

TEST(LegacyLineParts, TimestampAndProcessColours) {
  char buffer[100];
  // The month counts from zero, so 11 is December. The day is padded with a blank to two
  // characters, which is why "Dec  5" has two spaces, while the time is padded with zeros.
  detail::formatLegacyTimestamp(11, 5, 9, 3, 7, buffer);
  EXPECT_STREQ(buffer, "Dec  5 09:03:07");
  detail::formatLegacyTimestamp(0, 31, 23, 59, 0, buffer);
  EXPECT_STREQ(buffer, "Jan 31 23:59:00");
  // The group of three blanks or digits covers the separating space and the two-character day, so
  // the pattern holds on the 5th as well as on the 25th.
  EXPECT_TRUE(std::regex_match(dbtimestamp(), std::regex("[A-Z][a-z]{2}[ 0-9]{3} "
                                                         "[0-9]{2}:[0-9]{2}:[0-9]{2}")));

  const char* colours[] = {"0;34m", "1;36m", "0;37m", "1;35m", "0;35m",
                           "0;32m", "0;36m", "0;33m", "1;37m", "1;33m"};
  // The colour follows from the last decimal digit of the process id: 4560 to 4569 walk through
  // the table in order, and 1237 ends in 7 and gets entry 7, "0;33m".
  for (int digit = 0; digit < 10; ++digit) {
    EXPECT_STREQ(detail::legacyColourForProcess(4560 + digit), colours[digit]);
  }
  EXPECT_STREQ(detail::legacyColourForProcess(1237), "0;33m");
}

TEST_F(LegacyLog, WritesNothingWithoutASettingsFile) {
  logMessage(LogLevel::Error, "an error %d", 1);
  SendToZEVLog(0, "direct");
  // Without settings the level is -3, which refuses even level 0. That is why not even the log
  // folder appears, while the system log still receives the message.
  EXPECT_EQ(ReadDebugLevel(), -3);
  EXPECT_FALSE(fs::exists(root_ / "Library/Logs"));
  EXPECT_TRUE(capture_.contains("an error 1", SystemLogType::Default));
}

TEST_F(LegacyLog, DebugOutputChoosesTheLevelsAndEveryLineHasItsPrefix) {
  struct Case {
    const char* debugOutput;
    bool failures;
    bool debug;
  };
  // 256 has the bit for failures but not the one for debug lines, and 0 has neither. Error and
  // SystemError lines are expected in all four cases, so they need no flag.
  const Case cases[] = {
      {"768", true, true}, {"256", true, false}, {"-99", true, true}, {"0", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debugOutput);
    detail::resetZEVLoggingForTesting();
    // Removes the previous case's settings and log together. Otherwise the new lines would be
    // appended to the old file and the indexes and counts below would be off.
    fs::remove_all(root_ / "Library");
    writeSettings({{"debugOutput", c.debugOutput}});

    logMessage(LogLevel::Error, "the error %s", "E");
    logMessage(LogLevel::Failure, "the failure %d", 1);
    logMessage(LogLevel::Debug, "the debug line");
    logMessage(LogLevel::SystemError, "the system error\n");

    const std::string pid = std::to_string(::getpid());
    const std::string stamp = "[A-Z][a-z]{2}[ 0-9]{3} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    const auto lines = linesOf(sharedLogText());
    // The first three lines are the header, the level and the collate setting; the assertion stops
    // the test before an index could run past the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ReadDebugLevel gDebugLevel = " +
                            std::to_string(detail::legacyIntValue(c.debugOutput)));
    EXPECT_EQ(lines[2], "ReadDebugLevel gCollateLogs = 0");
    // Sixteen asterisks mark errors and system errors, sixteen colons mark failures, and debug
    // lines have no mark. The 0 after the process id is the number of the first thread that logs.
    std::vector<std::string> expected = {stamp + "\\[" + pid + ":0\\]:\\+\\*{16} the error E"};
    if (c.failures) expected.push_back(stamp + "\\[" + pid + ":0\\]:\\+:{16} the failure 1");
    if (c.debug) expected.push_back(stamp + "\\[" + pid + ":0\\]:\\+the debug line");
    expected.push_back(stamp + "\\[" + pid + ":0\\]:\\+\\*{16} the system error");
    // An exact count, so a stray or blank line fails too: "256" gives 3 + 3 = 6 lines, "768" gives
    // 3 + 4 = 7, "0" gives 3 + 2 = 5.
    ASSERT_EQ(lines.size(), 3 + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[3 + i], std::regex(expected[i]))) << lines[3 + i];
    }
  }
}

TEST_F(LegacyLog, TheHeaderNamesProgramVersionSystemAndProcess) {
  writeSettings({{"debugOutput", "768"}});
  SendToZEVLog(0, "x");
  const auto lines = linesOf(sharedLogText());
  ASSERT_FALSE(lines.empty());
  const std::string expectedStart =
      "============================= " + std::string(platform::programName()) + "-0.1.0 (" +
      platform::systemBuildVersion() + ") (pid " + std::to_string(::getpid()) + ") starting ";
  // rfind with position 0 can match only at the very start, so this is a prefix test. The start
  // time that follows differs between runs and is left unchecked.
  EXPECT_EQ(lines[0].rfind(expectedStart, 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ======================")) << lines[0];
}

TEST_F(LegacyLog, TheUnmanagedFileIsReadOnlyWhenTheManagedOneCannotBe) {
  // Three steps in turn: no managed file, a managed file that does not parse, and a readable
  // managed file. The unmanaged 256 counts in the first two, and the managed -99 wins in the last.
  // The resets between them are needed because settings are read once.
  writeSettings({{"debugOutput", "256"}}, kUnmanaged);
  EXPECT_EQ(ReadDebugLevel(), 256);

  detail::resetZEVLoggingForTesting();
  qb::testing::writeFile(root_ / kManaged, "not a property list");
  EXPECT_EQ(ReadDebugLevel(), 256);

  detail::resetZEVLoggingForTesting();
  writeSettings({{"debugOutput", "-99"}}, kManaged);
  EXPECT_EQ(ReadDebugLevel(), -99);
}

TEST_F(LegacyLog, ProvisioningLinesGoToTheSystemLogAlone) {
  writeSettings({{"debugOutput", "768"}});
  // A SystemError line of the ordinary category does reach the file at level 768, so its absence
  // from the file here comes from the category and not from the filter.
  logMessageIn(LogCategory::ProvisioningProfiles, LogLevel::SystemError, "provisioning %d", 1);
  logMessage(LogLevel::Error, "kestrin %d", 2);
  EXPECT_TRUE(capture_.contains("provisioning 1", SystemLogType::Error));
  for (const auto& record : capture_.records()) {
    if (record.message == "provisioning 1") {
      EXPECT_EQ(record.category, "ProvisioningProfiles");
    }
  }
  const std::string text = sharedLogText();
  EXPECT_EQ(text.find("provisioning 1"), std::string::npos);
  EXPECT_NE(text.find("kestrin 2"), std::string::npos);
}

TEST_F(LegacyLog, ADebugOutputThatIsNotAStringIsABadKey) {
  // The number 768 in place of the string "768". The level stays at -3, yet unlike the case
  // without a settings file the log is opened, so that the bad key can be recorded there.
  writeSettings({{"debugOutput", 768}});
  EXPECT_EQ(ReadDebugLevel(), -3);
  logMessage(LogLevel::Error, "not written");
  const std::string text = sharedLogText();
  EXPECT_NE(text.find("******* ReadDebugLevel -bad key\n"), std::string::npos);
  EXPECT_NE(text.find("ReadDebugLevel gDebugLevel = -3\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
}

TEST_F(LegacyLog, SettingsAreReadOnceAndDisableStopsEverything) {
  const fs::path settings = writeSettings({{"debugOutput", "768"}});
  EXPECT_EQ(ReadDebugLevel(), 768);
  // The new value has no effect because the level is kept after the first read; only a reset makes
  // the file count again.
  writeSettings({{"debugOutput", "-3"}});
  EXPECT_EQ(ReadDebugLevel(), 768);
  DisableZEVDebug();
  EXPECT_EQ(ReadDebugLevel(), -3);
  logMessage(LogLevel::Error, "after disable");
  EXPECT_EQ(sharedLogText().find("after disable"), std::string::npos);

  // Disabled before the first message: the settings are never read, no file appears.
  detail::resetZEVLoggingForTesting();
  // The first half has already created a log, so it must go before the check that no folder
  // appears can mean anything.
  fs::remove_all(root_ / "Library/Logs");
  writeSettings({{"debugOutput", "768"}});
  DisableZEVDebug();
  logMessage(LogLevel::Error, "never");
  EXPECT_FALSE(fs::exists(root_ / "Library/Logs"));
}

TEST_F(LegacyLog, UseOldLoggingSetsTheLegacySwitchOnce) {
  struct Case {
    const char* entry;  // nullptr: no key
    int switchValue;
  };
  // Any nonzero number turns the switch to 1, so "2" gives 1 and not 2. "no" has no digits, reads
  // as 0 and turns the switch off, whereas a missing key leaves it on.
  const Case cases[] = {{"0", 0}, {"1", 1}, {"2", 1}, {"", 1}, {"no", 0}, {nullptr, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry != nullptr ? c.entry : "(absent)");
    detail::resetZEVLoggingForTesting();
    Entries entries = {{"debugOutput", "-99"}};
    if (c.entry != nullptr) entries.set("UseOldLogging", c.entry);
    writeSettings(entries);
    ZEVLoggingInit();
    EXPECT_EQ(gZEVLogging_UseOldLogs.load(), c.switchValue);
  }

  // Once per process: a later change of the file does not count.
  detail::resetZEVLoggingForTesting();
  writeSettings({{"UseOldLogging", "0"}, {"debugOutput", "-99"}});
  ZEVLoggingInit();
  writeSettings({{"UseOldLogging", "1"}});
  ZEVLoggingInit();
  EXPECT_EQ(gZEVLogging_UseOldLogs.load(), 0);
  // With the switch off the message goes to the system log alone. No earlier step removes a log
  // file, so the existence check below also shows that ZEVLoggingInit by itself never created one
  // in the cases above.
  logMessage(LogLevel::Error, "system log only");
  EXPECT_TRUE(capture_.contains("system log only"));
  EXPECT_FALSE(fs::exists(sharedLog()));

  detail::resetZEVLoggingForTesting();
  fs::remove_all(root_ / "Library");
  ZEVLoggingInit();  // no file at all: the switch stays on
  EXPECT_EQ(gZEVLogging_UseOldLogs.load(), 1);
}

TEST_F(LegacyLog, TextFromOutsideIsNeverAFormat) {
  writeSettings({{"debugOutput", "-99"}});
  // Taken as a format, %n would write through an argument that was never passed and the wide %d
  // would pad to almost a hundred million characters. Finding the text unchanged in both logs
  // shows that it is inserted as data and not formatted a second time.
  const std::string hostile = "%n%s%s%99999999d%x";
  logMessage(LogLevel::Error, "name '%s'", hostile.c_str());
  logMessage(LogLevel::Debug, "%s", hostile.c_str());
  EXPECT_TRUE(capture_.contains("name '" + hostile + "'", SystemLogType::Default));
  const std::string text = sharedLogText();
  EXPECT_NE(text.find("name '" + hostile + "'\n"), std::string::npos);
  EXPECT_NE(text.find(":+" + hostile + "\n"), std::string::npos);
}

TEST_F(LegacyLog, ALineEndsWithExactlyOneNewline) {
  writeSettings({{"debugOutput", "-99"}});
  SendToZEVLog(2, "has its own\n");
  SendToZEVLog(2, "has none");
  SendToZEVLog(2, "%s", "");
  detail::sendToZEVLogText(2, "", "");  // an empty format writes the prefix alone
  const auto lines = linesOf(sharedLogText());
  // Three opening lines plus one for each of the four calls. A text that brings its own newline
  // therefore does not leave a blank line behind it.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[3].ends_with(":+has its own"));
  EXPECT_TRUE(lines[4].ends_with(":+has none"));
  EXPECT_TRUE(lines[5].ends_with(":+"));
  EXPECT_TRUE(lines[6].ends_with(":+"));
}

TEST_F(LegacyLog, ThreadsGetNumbersInTheOrderTheyFirstLog) {
  writeSettings({{"debugOutput", "-99"}});
  SendToZEVLog(2, "main thread");

  // Every thread stays alive until all have logged, so no thread id is reused.
  constexpr int kThreads = 21;
  std::mutex mutex;
  std::condition_variable turnChanged;
  int turn = 0;
  std::latch allLogged(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Logs while holding the lock, so the lines appear strictly in turn order and the numbers
      // can be predicted. notify_all is needed because each waiter waits for a different turn;
      // waking just one could wake the wrong thread and stall the rest.
      const auto logOnTurn = [&](int myTurn, const char* what) {
        std::unique_lock lock(mutex);
        turnChanged.wait(lock, [&] { return turn == myTurn; });
        SendToZEVLog(2, "thread %d %s", i, what);
        ++turn;
        turnChanged.notify_all();
      };
      logOnTurn(i, "first");
      // Turn 21 comes after thread 20 has logged and raised the counter from 20 to 21. Thread 0
      // thus logs again with the table already full and must keep its number 1.
      if (i == 0) logOnTurn(kThreads, "again");
      // The lock is released when logOnTurn returns, so waiting here does not keep the other
      // threads from taking their turns.
      allLogged.count_down();
      allLogged.wait();
    });
  }
  for (auto& t : threads) t.join();

  const std::string text = sharedLogText();
  // The group captures the thread number between the process id and the bracket; -1 means the line
  // was not found. The text must follow the plus sign and end at the newline, so "thread 1 first"
  // cannot match the line of thread 11.
  const auto numberOf = [&](const std::string& what) {
    const std::regex line("\\[[0-9]+:([0-9]+)\\]:\\+" + what + "\n");
    std::smatch match;
    return std::regex_search(text, match, line) ? std::stoi(match[1]) : -1;
  };
  EXPECT_EQ(numberOf("main thread"), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(numberOf("thread " + std::to_string(i) + " first"), i + 1);
  EXPECT_EQ(numberOf("thread 20 first"), 99);  // the table is full
  EXPECT_EQ(numberOf("thread 0 again"), 1);
}

TEST_F(LegacyLog, AUserWritesBelowTheHomeWithTheAccountsOwnership) {
  useIdentity(4242, 4343, "/home/someone");
  writeSettings({{"debugOutput", "-99"}});
  SendToZEVLog(0, "in the home");
  const fs::path log = root_ / "home/someone/Library/Logs/Kestrin/Kestrin.log";
  EXPECT_NE(fileText(log).find("in the home"), std::string::npos);
  EXPECT_FALSE(fs::exists(sharedLog()));
  EXPECT_EQ(modeOf(log), 0660u);
  // The mask can only be read by setting it: the inner call sets 0 and returns the old mask, and
  // the outer call puts it back. With a mask of 022 the folder is expected at 0755, with 077 at
  // 0700. The log file's 0660 is checked without regard to the mask.
  EXPECT_EQ(modeOf(log.parent_path()), 0755u & ~static_cast<mode_t>(::umask(::umask(0))));
  // The skip comes this late so that the place and the modes are still checked for an ordinary
  // user; only the ownership checks need the super-user.
  if (::geteuid() != 0) GTEST_SKIP() << "only the super-user can give the file away";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

TEST_F(LegacyLog, CollatingNeedsASettingsFileTheSuperUserOwns) {
  useIdentity(4242, 4343, "/home/someone");
  const fs::path settings =
      writeSettings({{"debugOutput", "-99"}, {"collateLogs", "1"}, {"collateColor", "yes"}});
  // Run by the super-user, the new file would belong to root and collating would be allowed, so it
  // is given away first. For any other user the file already has an owner who is not root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(settings.c_str(), 4242, 4343), 0);
  }

  SendToZEVLog(2, "plain line");
  EXPECT_EQ(gCollateLogs.load(), 0);
  const std::string text = fileText(root_ / "home/someone/Library/Logs/Kestrin/Kestrin.log");
  EXPECT_NE(text.find("ReadDebugLevel unable to collate logs because permissions on debug file "
                      "is not root owned\n"),
            std::string::npos);
  EXPECT_NE(text.find("ReadDebugLevel gCollateLogs = 0\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour without collating
  EXPECT_FALSE(fs::exists(sharedLog()));
}

TEST_F(LegacyLog, CollatingRefusesASettingsFileReachedThroughALink) {
  TempDir elsewhere;
  const fs::path real = elsewhere / "settings.plist";
  const fs::path settings = writeSettings({{"debugOutput", "-99"}, {"collateLogs", "1"}});
  fs::rename(settings, real);
  fs::create_symlink(real, settings);
  // The link does not stop the settings from being read, so the level is -99; only collating is
  // refused. Run by the super-user the real file belongs to root, which leaves the link as the
  // reason.
  EXPECT_EQ(ReadDebugLevel(), -99);
  EXPECT_EQ(gCollateLogs.load(), 0);
}

TEST_F(LegacyLog, CollatedLogsAreSharedAndColoured) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-owned settings file needs the super-user";
  useIdentity(4242, 4343, "/home/someone");
  writeSettings({{"debugOutput", "-99"}, {"collateLogs", "1"}, {"collateColor", "any text"}});
  SendToZEVLog(0, "error line");
  SendToZEVLog(1, "failure line");
  SendToZEVLog(2, "ordinary line");
  EXPECT_EQ(gCollateLogs.load(), 1);
  EXPECT_FALSE(fs::exists(root_ / "home/someone/Library/Logs"));
  // 0662 gives others write but not read permission: every user can add lines to the shared log,
  // but only the owner and the group can read it.
  EXPECT_EQ(modeOf(sharedLog()), 0662u);
  struct stat st {};
  ASSERT_EQ(::stat(sharedLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  if (auto admins = platform::administratorsGroup()) {
    EXPECT_EQ(st.st_gid, *admins);
  }

  const std::string text = sharedLogText();
  const std::string pid = std::to_string(::getpid());
  const std::string stamp = "[A-Z][a-z]{2}[ 0-9]{3} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // The returned text already ends in "m", so it completes the escape sequence once "\x1b[" is put
  // in front of it.
  const std::string ownColour = detail::legacyColourForProcess(::getpid());
  EXPECT_TRUE(std::regex_search(text, std::regex("\n\x1b\\[0;31m" + stamp + "\\[" + pid +
                                                 ":0\\]:\\+\\*{16} error line" + "\x1b\\[0m\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n\x1b\\[1;33m" + stamp + "\\[" + pid +
                                                 ":0\\]:\\+:{16} failure line" + "\x1b\\[0m\n")));
  // Error and failure lines are coloured from before the timestamp. An ordinary line keeps its
  // prefix plain, and the process colour starts only after the plus sign.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n" + stamp + "\\[" + pid + ":0\\]:\\+\x1b\\[" +
                                                 ownColour + "ordinary line\x1b\\[0m\n")));
}

TEST_F(LegacyLog, AccountProblemsFallBackToStandardOutput) {
  struct Case {
    const char* name;
    LogIdentity identity;
    std::string message;
  };
  const Case cases[] = {
      {"NoAccount", LogIdentity{4242, std::nullopt}, "getpwuid() result invalid.\n"},
      {"NoHomeEntry", LogIdentity{4242, UserAccount{4242, 4242, std::nullopt}},
       "getpwuid() result invalid.\n"},
      {"EmptyHome", LogIdentity{4242, UserAccount{4242, 4242, ""}},
       "unable to create user log directory.\n"},
      {"RelativeHome", LogIdentity{4242, UserAccount{4242, 4242, "home/x"}},
       "unable to create user log directory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::resetZEVLoggingForTesting();
    // Two cases expect the same message, so the capture is emptied to make sure that the line
    // found belongs to the current case.
    capture_.clear();
    useIdentity(c.identity);
    EXPECT_EQ(dbout(), stdout);
    EXPECT_TRUE(capture_.contains(c.message, SystemLogType::Error));
  }
}

TEST_F(LegacyLog, AFolderThatCannotBeMadeIsReported) {
  qb::testing::writeFile(root_ / "Library", "a file where a folder belongs");
  EXPECT_EQ(dbout(), stdout);
  // 20 is ENOTDIR, since "Library" is a file. The message names the full folder that was wanted,
  // not the part of the path that stood in the way.
  EXPECT_TRUE(capture_.contains(
      "mkdir failed on " + (root_ / "Library/Logs/Kestrin").string() + " =  20.\n",
      SystemLogType::Error));
}

TEST_F(LegacyLog, ALinkInPlaceOfTheLogFileIsNotFollowed) {
  TempDir elsewhere;
  qb::testing::writeFile(elsewhere / "victim", "untouched");
  // A mode other than the log's own 0660, so that a change of permissions made through the link
  // would show.
  ASSERT_EQ(::chmod((elsewhere / "victim").c_str(), 0600), 0);
  fs::create_directories(sharedLog().parent_path());
  fs::create_symlink(elsewhere / "victim", sharedLog());
  EXPECT_EQ(dbout(), stdout);
  EXPECT_EQ(fileText(elsewhere / "victim"), "untouched");
  EXPECT_EQ(modeOf(elsewhere / "victim"), 0600u);
}

// Rolling happens when the process first opens the log.
class LegacyLogRolling : public LegacyLog {
 protected:
  void SetUp() override {
    LegacyLog::SetUp();
    fs::create_directories(sharedLog().parent_path());
  }
  // Extends an empty file with zero bytes, which gives a log of an exact size without writing
  // megabytes of text.
  void makeLog(std::uintmax_t size) {
    qb::testing::writeFile(sharedLog(), "");
    fs::resize_file(sharedLog(), size);
  }
  fs::path copy(int n) const { return sharedLog().string() + "." + std::to_string(n); }
};

TEST_F(LegacyLogRolling, TheThresholdIsExclusive) {
  makeLog(kThreshold);
  FILE* stream = dbout();
  ASSERT_NE(stream, stdout);
  EXPECT_FALSE(fs::exists(copy(0)));
  // The stream is still open at this point, so the header must have reached the file by the time
  // dbout() returns.
  EXPECT_GT(fs::file_size(sharedLog()), kThreshold);  // appended to, header first

  // Rolling is considered only at the first open, so the second half needs the log closed and
  // forgotten.
  detail::resetZEVLoggingForTesting();
  fs::remove(sharedLog());
  makeLog(kThreshold + 1);
  ASSERT_NE(dbout(), stdout);
  ASSERT_TRUE(fs::exists(copy(0)));
  // The copy has exactly the old size: the roll comes before the header is written, and the header
  // goes to the new file alone.
  EXPECT_EQ(fs::file_size(copy(0)), kThreshold + 1);
  EXPECT_EQ(modeOf(copy(0)), 0640u);
  EXPECT_LT(fs::file_size(sharedLog()), 1024u);  // a fresh file with its header
  EXPECT_EQ(modeOf(sharedLog()), 0660u);
}

TEST_F(LegacyLogRolling, TheLowestFreeNumberIsTaken) {
  // Copies 0, 1 and 3 exist, so the gap at 2 is filled and copy 3 stays as it was. A higher number
  // therefore does not prove a newer copy while there are gaps.
  for (int n : {0, 1, 3}) qb::testing::writeFile(copy(n), "old " + std::to_string(n));
  makeLog(5 * 1024 * 1024);
  ASSERT_NE(dbout(), stdout);
  EXPECT_EQ(fs::file_size(copy(2)), 5u * 1024 * 1024);
  EXPECT_EQ(fileText(copy(3)), "old 3");
}

TEST_F(LegacyLogRolling, WithTenCopiesTheOldestGoesAndTheRestMoveDown) {
  for (int n = 0; n < 10; ++n) qb::testing::writeFile(copy(n), "copy " + std::to_string(n));
  makeLog(5 * 1024 * 1024);
  // Without settings this line is dropped and opens no log, so the roll is left to the dbout()
  // call that follows.
  SendToZEVLog(0, "ignored without settings");
  ASSERT_NE(dbout(), stdout);
  // Copy 0 is deleted and every other copy moves down by one: "copy 1" ends up in .0 and "copy 9"
  // in .8, which frees .9 for the log just rolled.
  for (int n = 0; n < 9; ++n) EXPECT_EQ(fileText(copy(n)), "copy " + std::to_string(n + 1)) << n;
  EXPECT_EQ(fs::file_size(copy(9)), 5u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(sharedLog().string() + ".10"));
  EXPECT_LT(fs::file_size(sharedLog()), 1024u);
  EXPECT_FALSE(capture_.contains("Couldn't roll"));
}

TEST_F(LegacyLogRolling, WhenNoCopyCanBeFreedItKeepsAppending) {
  // A folder that is not empty cannot be removed, so copy 0 stays and every copy stays put.
  fs::create_directories(copy(0) / "keep");
  for (int n = 1; n < 10; ++n) qb::testing::writeFile(copy(n), "copy " + std::to_string(n));
  makeLog(kThreshold + 10);
  ASSERT_NE(dbout(), stdout);
  EXPECT_TRUE(capture_.contains(
      "Couldn't roll logfile; continuing to append to existing ZEVDebug logfile.\n",
      SystemLogType::Error));
  // The log stays above the threshold and still receives the header, so a failed roll costs no
  // lines and does not fall back to standard output.
  EXPECT_GT(fs::file_size(sharedLog()), kThreshold + 10);
  EXPECT_EQ(fileText(copy(9)), "copy 9");
}

}  // namespace
}  // namespace qb
