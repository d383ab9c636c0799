/*
 * Lists a user's processes from /proc and sends signals to entries from such a list. Both paths go
 * through the same reader, which combines the command and state from a process's stat file with
 * the effective uid from its status file. Listing drops whatever cannot be read, since processes
 * come and go meanwhile. Signalling reads the entry afresh and compares it with the one passed in,
 * so an old entry gives an error when uid or command no longer match.
 */
#include "platform/proctable/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/base/ProcessContext.h"
#include "platform/base/UniqueFd.h"

namespace qb::platform::proctable {
namespace {

// /proc itself, never under the file-system root: it is the kernel's view of running processes.
constexpr const char* kProc = "/proc";

// Reads until end of file, because /proc files report a size of 0. Text past the limit is cut off
// and still returned, whereas a read error gives nullopt.
std::optional<std::string> readSmallFile(int dirFd, const char* name) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string contents;
  std::array<char, 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(n));
    if (contents.size() > 64 * 1024) break;  // /proc files of one process are far smaller
  }
  return contents;
}

// The effective uid from the "Uid:" line of /proc/<pid>/status (real, effective, saved, fs).
std::optional<uid_t> effectiveUidOfStatus(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    int field = 0;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      unsigned long value = 0;
      const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec != std::errc()) return std::nullopt;
      // Field 0 is the real uid and field 1 the effective one: "Uid: 1000 0 0 0" gives 0.
      if (field == 1) return static_cast<uid_t>(value);
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
      ++field;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcessEntry> readEntry(int procFd, pid_t pid) {
  const std::string name = std::to_string(pid);
  // Both files are opened through this one descriptor, so they describe the same process. If it
  // exits in between, the opens or reads fail instead of reaching a newcomer with the same pid.
  UniqueFd dir(::openat(procFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  const auto stat = readSmallFile(dir.get(), "stat");
  const auto status = readSmallFile(dir.get(), "status");
  if (!stat || !status) return std::nullopt;
  const auto fields = parseStatLine(*stat);
  const auto uid = effectiveUidOfStatus(*status);
  if (!fields || !uid) return std::nullopt;
  return ProcessEntry{pid, *uid, fields->command, fields->state};
}

class ProcTable final : public ProcessTable {
 public:
  // The result is in ascending pid order and is not one instant's picture: pids are collected
  // first and read afterwards, and a process that ended in between is silently missing.
  Expected<std::vector<ProcessEntry>, std::error_code> processesOfUser(uid_t uid) const override {
    UniqueFd procFd(::open(kProc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd) return Unexpected(std::error_code(errno, std::generic_category()));
    // The listing owns a copy of the descriptor; the copy must not reach programs we start.
    UniqueFd listingFd(::fcntl(procFd.get(), F_DUPFD_CLOEXEC, 0));
    if (!listingFd) return Unexpected(std::error_code(errno, std::generic_category()));
    DIR* listing = ::fdopendir(listingFd.get());
    if (listing == nullptr) return Unexpected(std::error_code(errno, std::generic_category()));
    // A successful fdopendir takes over the descriptor and closedir closes it, so it must be given
    // up here to avoid a second close. On failure above, listingFd still owns it.
    listingFd.release();
    std::vector<pid_t> pids;
    while (const dirent* item = ::readdir(listing)) {
      pid_t pid = 0;
      const char* end = item->d_name + std::char_traits<char>::length(item->d_name);
      const auto [next, ec] = std::from_chars(item->d_name, end, pid);
      // The whole name has to be a number: "self" fails to parse, and "12a" stops before the end.
      if (ec == std::errc() && next == end && pid > 0) pids.push_back(pid);
    }
    ::closedir(listing);
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessEntry> entries;
    for (const pid_t pid : pids) {
      // Uses procFd, which outlives the closed listing because that had its own copy.
      auto entry = readEntry(procFd.get(), pid);
      if (entry && entry->uid == uid) entries.push_back(std::move(*entry));
    }
    return entries;
  }

  Expected<void, std::error_code> signalProcess(const ProcessEntry& entry, int signal) override {
    if (entry.pid <= 0) return Unexpected(std::make_error_code(std::errc::no_such_process));
    // Pin the process first, then check that it is still the one we were told about: from then
    // on a signal cannot reach a process that happens to get the same pid.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
    if (!pidFd) return Unexpected(std::error_code(errno, std::generic_category()));
    UniqueFd procFd(::open(kProc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd) return Unexpected(std::error_code(errno, std::generic_category()));
    const auto now = readEntry(procFd.get(), entry.pid);
    // The state is not compared, since it changes all the time in a living process.
    if (!now || now->uid != entry.uid || now->command != entry.command) {
      return Unexpected(std::make_error_code(std::errc::no_such_process));
    }
    // Goes to the pinned process even if its pid has been reused since; with a null siginfo the
    // signal looks like one from kill.
    if (::syscall(SYS_pidfd_send_signal, pidFd.get(), signal, nullptr, 0) != 0) {
      return Unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
  }
};

}  // namespace

// The command may itself hold spaces and parentheses, so it runs from the first '(' to the last
// ')'. "7 (a) b) S 1" gives command "a) b" and state 'S'. An overlong name is refused, not
// shortened.
std::optional<StatFields> parseStatLine(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatFields fields;
  fields.command = std::string(line.substr(open + 1, close - open - 1));
  if (fields.command.size() > kMaxCommandName) return std::nullopt;
  // ") S " follows the name.
  if (close + 3 > line.size() || line[close + 1] != ' ' || line[close + 2] == ' ') {
    return std::nullopt;
  }
  fields.state = line[close + 2];
  return fields;
}

// The lambda supplies the /proc table as the context's default implementation.
ProcessTable& processTable() {
  return ProcessContext::process().service<ProcessTable>(
      [] { return std::make_unique<ProcTable>(); });
}

}  // namespace qb::platform::proctable
