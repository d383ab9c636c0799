/*
 * Reads one secret line, from standard input or from the controlling terminal, and overwrites the
 * characters before their storage is given up. Both entry points share one line reader. The prompt
 * also turns echo off and parks the old terminal state in globals, where a signal handler can find
 * it if the user interrupts.
 */
#include "Secret.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qb::profiles {
namespace {

constexpr std::size_t kMaxSecret = 4096;

// Reads one line from `fd` a byte at a time (so nothing past the line is consumed).
std::optional<Secret> readLine(int fd) {
  std::string text;
  text.reserve(kMaxSecret + 1);  // no reallocation: no stray copy is left behind
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // 4096 characters pass. One more before the line end, even a carriage return, rejects the
    // whole line rather than cutting it short.
    if (text.size() == kMaxSecret) {
      explicit_bzero(text.data(), text.size());
      return std::nullopt;
    }
    text.push_back(c);
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // A bare newline has set `any` and gives an empty secret; only end of input or an error before
  // the first byte gives nothing.
  if (!any) return std::nullopt;
  return Secret(std::move(text));
}

// The terminal state to put back when the prompt is interrupted.
int gTerminal = -1;
struct termios gSaved;

// The default action is put back before raising, so the process still ends by that signal and its
// parent sees the true cause.
void restoreAndReraise(int signal) {
  if (gTerminal >= 0) ::tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

Secret::~Secret() { wipe(); }

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

std::optional<Secret> readSecretFromStandardInput() { return readLine(STDIN_FILENO); }

std::optional<Secret> promptForSecret(std::string_view prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  struct termios saved;
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return std::nullopt;
  }
  // Both globals are filled before the handlers go in, so a signal can't find them unset.
  gSaved = saved;
  gTerminal = tty;
  struct sigaction action = {};
  action.sa_handler = restoreAndReraise;
  sigemptyset(&action.sa_mask);
  struct sigaction oldInt, oldTerm, oldQuit;
  ::sigaction(SIGINT, &action, &oldInt);
  ::sigaction(SIGTERM, &action, &oldTerm);
  ::sigaction(SIGQUIT, &action, &oldQuit);

  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // Canonical mode lets the terminal handle erase keys before readLine sees the line.
  quiet.c_lflag |= ICANON;
  ::tcsetattr(tty, TCSAFLUSH, &quiet);
  [[maybe_unused]] ssize_t n = ::write(tty, prompt.data(), prompt.size());
  std::optional<Secret> secret = readLine(tty);
  // The user's own newline was not echoed, so one is written here.
  n = ::write(tty, "\n", 1);
  ::tcsetattr(tty, TCSAFLUSH, &saved);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  gTerminal = -1;
  ::close(tty);
  return secret;
}

}  // namespace qb::profiles
