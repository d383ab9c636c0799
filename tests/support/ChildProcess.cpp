/*
 * Runs part of a test in a forked child and brings its verdict back as text through a pipe; a
 * second helper turns a wait status into one number. The parent reads until the pipe closes and
 * only then waits, so a message longer than the pipe can hold does not leave both sides blocked.
 */
#include "support/ChildProcess.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

namespace qb::testing {

int reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string runInChild(const std::function<std::string()>& body, std::optional<uid_t> dropTo) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string message;
    // The groups go first, because after setuid the process no longer has the right to change
    // them.
    if (dropTo && (::setgroups(0, nullptr) != 0 || ::setgid(*dropTo) != 0 ||
                   ::setuid(*dropTo) != 0 || ::geteuid() != *dropTo)) {
      message = "could not drop privileges";
    } else {
      // Nothing may leave the child but its message: an escaping exception would let it carry on
      // as a second copy of the test program.
      try {
        message = body();
      } catch (const std::exception& e) {
        message = std::string("exception: ") + e.what();
      } catch (...) {
        message = "exception";
      }
      if (!message.empty() && message.back() != '\n') message += '\n';
    }
    // A write may take only part of the message, so each round goes on from where the last one
    // stopped.
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::write(fds[1], message.data() + done, message.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(message.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "child exited abnormally";
  // A failing exit must not come back as an empty string, which means success.
  if (WEXITSTATUS(status) != 0 && message.empty()) return "child failed without a message";
  return message;
}

}  // namespace qb::testing
