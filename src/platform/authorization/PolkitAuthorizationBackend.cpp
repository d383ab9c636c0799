// The polkit backend: `pkcheck` asked about the calling process, and the process identity it
// needs.
#include "platform/authorization/AuthorizationBackend.h"

#include <fcntl.h>
#include <unistd.h>

#include <quorbis/foundation/ProcessSpawn.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace qb::platform {

namespace {

// The usual homes of pkcheck. A fixed list, not PATH: the program that decides about rights must
// not be whatever the caller's environment names.
constexpr std::array<const char*, 2> kPkcheckPaths = {"/usr/bin/pkcheck", "/bin/pkcheck"};

// Details printed on standard output are short; more than this is not read.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::string findPkcheck() {
  for (const char* path : kPkcheckPaths) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool hasDetail(std::string_view output, std::string_view line) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view current = output.substr(0, end);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    if (current == line) return true;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool isValidRightName(std::string_view right) {
  if (right.empty() || right.size() > 200 || right.front() == '.' || right.front() == '-') {
    return false;
  }
  for (const char c : right) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string polkitActionForRight(std::string_view right) {
  return "com.zorvane.quorbis." + std::string(right);
}

PolicyAnswer classifyPkcheckResult(int exitStatus, std::string_view output) {
  // However the refusal is worded, a dismissed dialog is a cancellation.
  if (exitStatus == 3 || hasDetail(output, "polkit.dismissed=true")) return PolicyAnswer::Canceled;
  switch (exitStatus) {
    case 0:
      return PolicyAnswer::Granted;
    case 1:
      return PolicyAnswer::Denied;
    case 2:
      // The policy wants to ask: either we said no asking, or no authentication agent runs.
      return PolicyAnswer::InteractionRequired;
    default:
      return PolicyAnswer::Failed;
  }
}

PolkitAuthorizationBackend::PolkitAuthorizationBackend() : pkcheck_(findPkcheck()) {}
PolkitAuthorizationBackend::PolkitAuthorizationBackend(std::string pkcheckPath)
    : pkcheck_(std::move(pkcheckPath)) {}

PolicyAnswer PolkitAuthorizationBackend::check(const AuthorizationSubject& subject,
                                               std::string_view right, Interaction interaction) {
  if (pkcheck_.empty()) return PolicyAnswer::Unavailable;
  if (!isValidRightName(right)) return PolicyAnswer::Failed;

  const std::string action = polkitActionForRight(right);
  const std::string process = std::to_string(subject.pid) + "," + std::to_string(subject.startTime);
  qb::process::SpawnOptions options;
  options.program = pkcheck_;
  options.arguments = {"--action-id", action, "--process", process};
  if (interaction == Interaction::Allowed)
    options.arguments.emplace_back("--allow-user-interaction");
  // A minimal environment: the locale fixed so the output reads the same everywhere, the bus
  // address passed on so a private system bus keeps working.
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  for (std::string& entry : qb::process::environmentEntries({"DBUS_SYSTEM_BUS_ADDRESS"})) {
    options.environment.push_back(std::move(entry));
  }
  auto finished = qb::process::runCapturingOutput(std::move(options), kMaxOutput);
  if (!finished || finished->exitStatus < 0) return PolicyAnswer::Failed;
  return classifyPkcheckResult(finished->exitStatus, finished->output);
}

std::optional<std::uint64_t> parseProcStatStartTime(std::string_view statText) {
  // "pid (comm) state ppid ...": the command name may hold ") ", so count from the last ')'.
  const auto close = statText.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = statText.substr(close + 1);
  // After the name come fields 3 (state) onwards; the start time is field 22.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    ++field;
    if (field == 22) {
      std::uint64_t value = 0;
      std::string_view digits = token;
      if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
      }
      return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

Expected<AuthorizationSubject, std::error_code> currentAuthorizationSubject() {
  // The real /proc, not one under the file-system root: this is about the running process.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(std::error_code(errno, std::system_category()));
  const std::string text = readAll(fd);
  ::close(fd);
  const auto start = parseProcStatStartTime(text);
  if (!start) return Unexpected(std::make_error_code(std::errc::bad_message));
  return AuthorizationSubject{::getpid(), *start, ::geteuid()};
}

}  // namespace qb::platform
