/*
 * Checks the parsing of process stat lines on fixed text, then the listing and signalling of
 * processes on real children. The live tests fork a child, look it up by pid in a fresh listing of
 * this user's processes, and use that entry to signal it or to see its state. The child is reaped
 * with waitpid, which also frees its pid.
 */
#include "platform/proctable/ProcessTable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qb::platform::proctable {
namespace {

TEST(ProcessTableTest, StatLinesAreReadUpToTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<std::string> command;
    char state;
  };
  // A case without a command is a line that must be refused. The kernel keeps at most 15 bytes of
  // a name, so 15 characters pass and 16 do not; the state must follow the last parenthesis after
  // exactly one space.
  const Case cases[] = {
      {"1234 (Dock) S 1 1234 1234 0 -1", "Dock", 'S'},
      {"77 (a) b) (c) Z 1 2", "a) b) (c", 'Z'},
      {"5 () R 0", "", 'R'},
      {"9 (fifteen-chars-x) S 1", "fifteen-chars-x", 'S'},
      {"9 (sixteen-chars-xy) S 1", std::nullopt, 0},
      {"12 (Dock)", std::nullopt, 0},
      {"12 (Dock)  S", std::nullopt, 0},
      {"12 Dock S", std::nullopt, 0},
      {"12 )Dock( S", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto fields = parseStatLine(c.line);
    ASSERT_EQ(fields.has_value(), c.command.has_value());
    if (!fields) continue;
    EXPECT_EQ(fields->command, *c.command);
    EXPECT_EQ(fields->state, c.state);
  }
}

// A child that renames itself and sleeps until it is told to go.
pid_t startNamedChild(const char* name) {
  // The pipe holds the parent back until the child has its new name; without it a lookup could
  // still see the old one.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    for (;;) ::pause();
  }
  char one = 0;
  (void)!::read(ready[0], &one, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

std::optional<ProcessEntry> find(pid_t pid) {
  auto processes = processTable().processesOfUser(::geteuid());
  if (!processes) return std::nullopt;
  for (const auto& entry : *processes) {
    if (entry.pid == pid) return entry;
  }
  return std::nullopt;
}

TEST(ProcessTableTest, FindsTheUsersProcessesAndSignalsOnlyTheOneMeant) {
  const pid_t child = startNamedChild("qb test) dock");
  ASSERT_GT(child, 0);
  auto entry = find(child);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->uid, ::geteuid());
  EXPECT_EQ(entry->command, "qb test) dock");
  EXPECT_FALSE(entry->isZombie());
  // Ascending pids, only this user's.
  auto all = processTable().processesOfUser(::geteuid());
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  EXPECT_TRUE(processTable().processesOfUser(4000000000u)->empty());

  // The same pid under another name, or another owner, is not the process we were told of.
  ProcessEntry renamed = *entry;
  renamed.command = "Dock";
  EXPECT_FALSE(processTable().signalProcess(renamed, SIGTERM));
  ProcessEntry otherOwner = *entry;
  otherOwner.uid = entry->uid + 1;
  EXPECT_FALSE(processTable().signalProcess(otherOwner, SIGTERM));
  ASSERT_TRUE(find(child));

  ASSERT_TRUE(processTable().signalProcess(*entry, SIGTERM));
  int status = 0;
  // Reaping removes the zombie, so the pid is gone before the last signal is tried.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Gone for good: no process to signal.
  EXPECT_FALSE(processTable().signalProcess(*entry, SIGTERM));
}

TEST(ProcessTableTest, ZombiesAreListedAsZombies) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  std::optional<ProcessEntry> entry;
  // An exited child stays a zombie until it is waited for. Polling gives it up to 200 rounds of 5
  // ms, about a second, to exit.
  for (int i = 0; i < 200 && !(entry && entry->isZombie()); ++i) {
    entry = find(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isZombie());
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qb::platform::proctable
