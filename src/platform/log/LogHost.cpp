/*
 * Gathers facts about the process and the machine from system calls, the user and group databases
 * and the os-release files. Both database lookups start with a small buffer and double it while
 * the call reports ERANGE, up to a fixed ceiling. The version lookup reads a file, splits it into
 * lines, strips quotes and takes the first wanted key with a value. Results are not cached here,
 * so a repeated call asks the system again.
 */
#include "platform/log/LogHost.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/base/ProcessContext.h"

namespace qb::platform {
namespace {

constexpr std::size_t kInitialBuffer = 1024;
constexpr std::size_t kMaxBuffer = 1 << 20;
// os-release is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxOsRelease = 64 * 1024;

std::optional<UserAccount> lookUpAccount(uid_t uid) {
  std::vector<char> buffer(kInitialBuffer);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // The buffer grows 1024, 2048 and so on to 1048576 bytes, ten doublings; ERANGE at that size
    // falls through and counts as a failed lookup.
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    UserAccount account;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    // The entry's strings point into the local buffer, so the path must be copied before the
    // buffer goes.
    if (entry.pw_dir != nullptr) account.home = std::string(entry.pw_dir);
    return account;
  }
}

std::optional<std::string> readSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents;
  contents.resize(kMaxOsRelease);
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A short read is the normal case; gcount cuts the string to the bytes that arrived, so an empty
  // file gives an empty string, not nothing.
  contents.resize(static_cast<std::size_t>(in.gcount()));
  return contents;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string unquoted(std::string_view raw) {
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Drops the backslash and keeps the next character as it is: a\"b becomes a"b. A backslash
      // at the very end has nothing to escape and stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

}  // namespace

LogIdentity currentLogIdentity() {
  if (const LogIdentity* installed = ProcessContext::process().installed<const LogIdentity>()) {
    return *installed;
  }
  LogIdentity identity;
  identity.effectiveUid = ::geteuid();
  identity.account = lookUpAccount(identity.effectiveUid);
  return identity;
}

pid_t currentProcessId() { return ::getpid(); }

pid_t currentThreadId() { return ::gettid(); }

bool onMainThread() { return ::gettid() == ::getpid(); }

std::string_view programName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key) {
  std::optional<std::string> value;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    const std::string_view line = trimmed(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    // Splits at the first equals sign, so a value may itself contain more of them.
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) continue;
    value = unquoted(trimmed(line.substr(equals + 1)));  // a later line wins, as for the shell
  }
  return value;
}

std::string systemBuildVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto contents = readSmallFile(path);
    if (!contents) continue;
    for (std::string_view key : {"BUILD_ID", "VERSION_ID", "PRETTY_NAME"}) {
      auto value = osReleaseValue(*contents, key);
      // An empty value counts as absent. The second file is tried when the first cannot be read
      // and also when it has none of the three keys filled.
      if (value && !value->empty()) return *value;
    }
  }
  return "unknown";
}

std::optional<gid_t> administratorsGroup() {
  std::vector<char> buffer(kInitialBuffer);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r("adm", &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

}  // namespace qb::platform
