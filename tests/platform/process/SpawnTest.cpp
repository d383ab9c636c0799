// Started programs get what they are given and nothing else of ours. The children here are small
// system programs that report what they see: ls lists its own descriptors, env its environment,
// cat its own /proc entry.
#include <quorbis/foundation/ProcessSpawn.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/UniqueFd.h"
#include "support/TestSupport.h"

namespace qb::process {
namespace {

namespace stdfs = std::filesystem;
using platform::UniqueFd;

// Fixture that skips a test when a program it may start is not installed, and starts programs
// through one helper. It keeps no state; a test builds its own options and compares what the child
// printed.
class Spawn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/bin/ls", "/usr/bin/env", "/bin/cat", "/bin/sh"}) {
      // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so a machine
      // without one of the four programs gives a skip instead of a failure.
      if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not there";
    }
  }

  // Options are taken by value, so a test can change one member and run again. A program that did
  // not start is recorded as a failure and gives a default CapturedRun, and the caller goes on.
  static CapturedRun run(SpawnOptions options) {
    auto ran = runCapturingOutput(std::move(options), 64 * 1024);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : std::strerror(ran.error()));
    return ran ? *ran : CapturedRun{};
  }
};

// Reading stops at the first word that is not a number. The set makes the comparison independent
// of the order in which ls prints the descriptors.
std::set<int> numbersIn(const std::string& text) {
  std::set<int> numbers;
  std::istringstream in(text);
  for (int n; in >> n;) numbers.insert(n);
  return numbers;
}

TEST_F(Spawn, TheChildHoldsOnlyItsStandardDescriptorsAndThoseItKeeps) {
  // A descriptor of ours that is not close-on-exec, as a careless caller might leave one.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  // F_DUPFD gives the lowest free number from 40 up and leaves close-on-exec off, so this second
  // descriptor would also pass through exec, and it stays clear of the 3 that ls takes.
  UniqueFd kept(::fcntl(leaked.get(), F_DUPFD, 40));
  ASSERT_TRUE(kept);

  SpawnOptions options;
  options.program = "/bin/ls";
  options.arguments = {"/proc/self/fd"};
  // ls holds one more while it reads the folder: the lowest free number, 3.
  EXPECT_EQ(numbersIn(run(options).output), (std::set<int>{0, 1, 2, 3}));

  options.keptDescriptors = {kept.get()};
  EXPECT_EQ(numbersIn(run(options).output), (std::set<int>{0, 1, 2, 3, kept.get()}));
}

TEST_F(Spawn, TheChildHasExactlyTheEnvironmentItIsGiven) {
  ::setenv("QB_SPAWN_SECRET", "leak", 1);
  SpawnOptions options;
  options.program = "/usr/bin/env";
  options.environment = {"A=1", "B=two words"};
  const CapturedRun ran = run(options);
  ::unsetenv("QB_SPAWN_SECRET");
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.output, "A=1\nB=two words\n");

  ::setenv("QB_SPAWN_PASSED", "yes", 1);
  EXPECT_EQ(environmentEntries({"QB_SPAWN_PASSED", "QB_SPAWN_UNSET"}),
            std::vector<std::string>{"QB_SPAWN_PASSED=yes"});
  ::unsetenv("QB_SPAWN_PASSED");
}

TEST_F(Spawn, ArgumentsReachTheProgramAsTheyAre) {
  SpawnOptions options;
  options.program = "/bin/sh";
  // Were this run through a shell, the quoting and the substitution would be interpreted.
  options.arguments = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(touch x)", "'q'"};
  // With sh -c the word after the script becomes $0, so "$@" holds the last three. printf repeats
  // its format for each of them, ending each with a bar.
  const CapturedRun ran = run(options);
  EXPECT_EQ(ran.exitStatus, 0);
  EXPECT_EQ(ran.output, "a b|$(touch x)|'q'|");
}

TEST_F(Spawn, AProgramThatCannotRunIsAnErrorNotAChild) {
  const struct {
    const char* program;
    int error;
  } cases[] = {
      {"/nonexistent/program", ENOENT},
      {"relative/program", ENOENT},  // never looked for along PATH
      {"/dev/null", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnOptions options;
    options.program = c.program;
    auto started = spawnProgram(options);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST_F(Spawn, ExitStatusesAndSignalsAreTold) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exit 7"};
  EXPECT_EQ(run(options).exitStatus, 7);
  // $$ is the shell's own pid, so it dies of SIGTERM; -1 lies outside the 0 to 255 that an exit
  // can give.
  options.arguments = {"-c", "kill -TERM $$"};
  EXPECT_EQ(run(options).exitStatus, -1);
}

TEST_F(Spawn, StandardErrorGoesToAFileThatIsNotALink) {
  qb::testing::TempDir folder;
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "echo one >&2"};
  options.standardErrorFile = (folder / "log").string();
  // Two runs on one file: a file truncated at the second start would hold one line, not two.
  for (int i = 0; i < 2; ++i) {
    auto started = spawnProgram(options);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(waitForExit(*started).value_or(-2), 0);
  }
  EXPECT_EQ(qb::testing::readFile(folder / "log"), qb::testing::bytesOf("one\none\n"));
  EXPECT_EQ(stdfs::status(folder / "log").permissions(), stdfs::perms(0600));

  qb::testing::writeFile(folder / "target", "");
  stdfs::create_symlink(folder / "target", folder / "link");
  options.standardErrorFile = (folder / "link").string();
  auto refused = spawnProgram(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_TRUE(stdfs::is_empty(folder / "target"));
}

// Field `index` (1-based) of a /proc/<pid>/stat line.
std::string statField(const std::string& line, int index) {
  // The command in field 2 may hold spaces and parentheses, so counting starts after the last one.
  // For "7 (a b) S 1 7 7" the rest is "S 1 7 7": S is field 3, and index 4 gives 1.
  const auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field; ++i) {
  }
  return field;
}

TEST_F(Spawn, ANewSessionIsLedByTheProgram) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.arguments = {"/proc/self/stat"};
  options.newSession = true;
  const CapturedRun ran = run(options);
  const std::string pid = ran.output.substr(0, ran.output.find(' '));
  EXPECT_EQ(statField(ran.output, 6), pid);  // the session id is its own process id
}

TEST_F(Spawn, ADetachedProgramIsNotOurChild) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  SpawnOptions options;
  options.program = "/bin/cat";
  options.arguments = {"/proc/self/stat"};
  options.standardOutput = writeEnd.get();
  options.detached = true;
  auto started = spawnProgram(options);
  // While this process holds a write end, the read below would not reach end of file.
  writeEnd.reset();
  ASSERT_TRUE(started.has_value());
  std::string printed;
  char buffer[1024];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
    printed.append(buffer, n);
  EXPECT_EQ(printed.substr(0, printed.find(' ')), std::to_string(*started));
  EXPECT_NE(statField(printed, 4), std::to_string(::getpid()));  // its parent is not us
  // Waiting works for a process's own children, so a pid that was handed out but belongs to
  // another parent gives ECHILD.
  auto waited = waitForExit(*started);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), ECHILD);
}

}  // namespace
}  // namespace qb::process
