// Starting programs. Everything the child needs is made before the fork; after it, the child
// makes only async-signal-safe calls, since another thread of the caller may have held a lock
// (of the allocator, say) at the moment of the fork.
#include <quorbis/foundation/ProcessSpawn.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/base/UniqueFd.h"

namespace qb::process {
namespace {

using platform::UniqueFd;

// What the child (or, for a detached program, the intermediate) tells the parent over a
// close-on-exec pipe. End of file with no failure means the program runs.
enum Tag : int { kStarted = 1, kFailed = 2 };
// Sent as raw memory, since both ends of the pipe are forks of one program. It is far below
// PIPE_BUF, so each write arrives whole and the reader can insist on exactly this size.
struct Record {
  int tag;
  int value;
};

// The parent learns the cause from the record, not from status 127. _exit skips the exit handlers
// and stdio buffers copied from the parent, which would otherwise run or be flushed twice.
[[noreturn]] void failInChild(int report, int error) {
  const Record record{kFailed, error};
  [[maybe_unused]] const ssize_t n = ::write(report, &record, sizeof record);
  ::_exit(127);
}

// Mostly borrowed pointers: argv and envp point into strings, while kept, program and folder point
// into the caller's options. Both must outlive the fork, after which the child has its own copy of
// the memory.
struct Prepared {
  std::vector<std::string> strings;  // keeps argv and envp alive
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<int, 3> standard{-1, -1, -1};
  const std::vector<int>* kept = nullptr;
  const char* program = nullptr;
  const char* folder = nullptr;
  bool newSession = false;
  bool detached = false;
  int highestDescriptor = 1024;
};

// Marks descriptors instead of closing them, because the report pipe has to stay usable until
// execve succeeds. The exec then closes it, and that is the end of file the parent waits for.
void markEveryDescriptorCloseOnExec(const Prepared& p) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each one that could be open.
  for (int fd = 3; fd < p.highestDescriptor; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child: never returns.
[[noreturn]] void becomeProgram(const Prepared& p, int report) {
  if (p.detached) {
    ::setsid();
    // The second fork lets the intermediate exit at once, so the program is no child of the caller
    // and needs no wait from it. Not being the session leader, it also cannot acquire a
    // controlling terminal by opening one.
    const pid_t program = ::fork();
    if (program < 0) failInChild(report, errno);
    if (program > 0) {
      const Record record{kStarted, static_cast<int>(program)};
      [[maybe_unused]] const ssize_t n = ::write(report, &record, sizeof record);
      ::_exit(0);
    }
  } else if (p.newSession) {
    ::setsid();
  }

  // A blocked mask and ignored signals survive execve, so the program would inherit the caller's
  // settings without this reset. SIGKILL and SIGSTOP refuse the change, which is why the results
  // are not checked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);

  // Each source first goes above 2, so that placing one cannot overwrite another still needed.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // With output taken from 2 and error from 1, a direct dup2(2, 1) would destroy the source for
  // error. Lifting both to, say, 5 and 6 first keeps them apart.
  std::array<int, 3> lifted{};
  for (int i = 0; i < 3; ++i) {
    const int source = p.standard[static_cast<std::size_t>(i)] >= 0
                           ? p.standard[static_cast<std::size_t>(i)]
                           : null;
    if (source < 0) failInChild(report, errno);
    lifted[static_cast<std::size_t>(i)] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (lifted[static_cast<std::size_t>(i)] < 0) failInChild(report, errno);
  }
  // dup2 does not copy the close-on-exec flag, so 0 to 2 stay open in the program while the lifted
  // copies vanish at the exec.
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[static_cast<std::size_t>(i)], i) < 0) failInChild(report, errno);
  }

  markEveryDescriptorCloseOnExec(p);
  // Has to follow the marking above, which would set the flag again. Numbers up to 2 are skipped
  // because the standard streams already occupy them.
  for (const int fd : *p.kept) {
    if (fd > 2 && ::fcntl(fd, F_SETFD, 0) != 0) failInChild(report, errno);
  }

  if (::chdir(p.folder) != 0) failInChild(report, errno);
  ::execve(p.program, p.argv.data(), p.envp.data());
  failInChild(report, errno);
}

}  // namespace

// Returns only once the outcome of the exec is known: the pid of a running program, or the errno
// of the step that failed. A program that is not detached stays a child of the caller, who must
// collect it with waitForExit.
Expected<pid_t, int> spawnProgram(const SpawnOptions& options) {
  if (options.program.empty() || options.program.front() != '/') return Unexpected(ENOENT);

  Prepared p;
  p.strings.reserve(1 + options.arguments.size() + options.environment.size());
  p.strings.push_back(options.program);
  p.strings.insert(p.strings.end(), options.arguments.begin(), options.arguments.end());
  p.strings.insert(p.strings.end(), options.environment.begin(), options.environment.end());
  const std::size_t argc = 1 + options.arguments.size();
  // Pointers are taken only now that strings is complete, since growing it could move short
  // strings whose characters live inside the object. With two arguments argc is 3: entries 0 to 2
  // go to argv, the rest to envp.
  for (std::size_t i = 0; i < p.strings.size(); ++i) {
    (i < argc ? p.argv : p.envp).push_back(p.strings[i].data());
  }
  p.argv.push_back(nullptr);
  p.envp.push_back(nullptr);
  p.program = options.program.c_str();
  p.folder = options.workingDirectory.empty() ? "/" : options.workingDirectory.c_str();
  p.kept = &options.keptDescriptors;
  p.newSession = options.newSession;
  p.detached = options.detached;
  p.standard = {options.standardInput, options.standardOutput, options.standardError};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Bounds the fallback loop to 1048576 descriptors; an unlimited or unreadable limit leaves the
    // default of 1024.
    p.highestDescriptor = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }

  UniqueFd errorFile;
  if (!options.standardErrorFile.empty()) {
    errorFile.reset(::open(options.standardErrorFile.c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!errorFile) return Unexpected(errno);
    // The file wins over options.standardError, and errorFile keeps it open until after the fork.
    p.standard[2] = errorFile.get();
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(errno);
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);

  const pid_t child = ::fork();
  if (child < 0) return Unexpected(errno);
  if (child == 0) becomeProgram(p, reportWrite.get());
  // While the parent held its own write end, the read below would never see end of file.
  reportWrite.reset();

  // For a detached program the fork result is only the intermediate; the real pid arrives in a
  // kStarted record.
  pid_t program = options.detached ? 0 : child;
  int failure = 0;
  for (;;) {
    Record record{};
    const ssize_t n = ::read(reportRead.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.tag == kStarted) program = static_cast<pid_t>(record.value);
    // Reading goes on to end of file because a detached start can send two records, kStarted from
    // the intermediate and kFailed from the program, in either order. Zero becomes EIO so that a
    // failure always tests as nonzero.
    if (record.tag == kFailed) failure = record.value != 0 ? record.value : EIO;
  }
  if (options.detached || failure != 0) {
    // The intermediate (or the child that could not become the program) is collected here.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure != 0) return Unexpected(failure);
  // Reached when the intermediate ended without reporting a pid.
  if (program <= 0) return Unexpected(ECHILD);
  return program;
}

Expected<int, int> waitForExit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    return Unexpected(done < 0 ? errno : ECHILD);
  }
  // -1 stands for death by a signal, which no real exit status (0 to 255) can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Expected<CapturedRun, int> runCapturingOutput(SpawnOptions options, std::size_t maxOutput) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  options.standardOutput = writeEnd.get();
  // waitForExit below can collect only a direct child.
  options.detached = false;
  auto started = spawnProgram(options);
  // The parent's copy must go before reading starts, or the loop would wait forever for end of
  // file.
  writeEnd.reset();
  if (!started) return Unexpected(started.error());

  CapturedRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep draining past the limit so that the child never blocks on a full pipe.
    const std::size_t room = maxOutput - std::min(maxOutput, run.output.size());
    // With maxOutput 5000 and two reads of 4096 bytes, the first is kept whole, the second adds
    // 904, and later ones add nothing.
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  auto exited = waitForExit(*started);
  if (!exited) return Unexpected(exited.error());
  run.exitStatus = *exited;
  return run;
}

std::vector<std::string> environmentEntries(std::initializer_list<std::string_view> names) {
  std::vector<std::string> entries;
  for (const std::string_view name : names) {
    // getenv needs a terminated string, which a string_view does not promise. Unset names are left
    // out, while a variable set to nothing yields "NAME=".
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr) {
      entries.push_back(key + "=" + value);
    }
  }
  return entries;
}

}  // namespace qb::process
