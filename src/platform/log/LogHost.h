// What the legacy log needs to know about the process and the machine: the effective user and
// its account, thread and process ids, the program's name, the system's version and the group
// that administrators read logs with.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb::platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  /// The home directory entry; nothing when the account has none.
  std::optional<std::string> home;
};

/// Who the legacy log writes as. Tests replace it with a `ScopedOverride<LogIdentity>`.
struct LogIdentity {
  uid_t effectiveUid = 0;
  /// The account of `effectiveUid`; nothing when the user database has none.
  std::optional<UserAccount> account;
};

/// The effective user id and its account from the user database (getpwuid_r), or the identity
/// installed in the process context.
LogIdentity currentLogIdentity();

pid_t currentProcessId();
pid_t currentThreadId();
/// True on the process's first thread (the one whose thread id is the process id).
bool onMainThread();

/// The short name the program was started with.
std::string_view programName();

/// The system's version for the log header: BUILD_ID, else VERSION_ID, else PRETTY_NAME of
/// "/etc/os-release" (or "/usr/lib/os-release"); "unknown" when none can be read.
std::string systemBuildVersion();

/// The value of `key` in os-release `contents` ("KEY=value", the value optionally in single or
/// double quotes, backslash escapes inside double quotes), or nothing when the key is absent.
std::optional<std::string> osReleaseValue(std::string_view contents, std::string_view key);

/// The group that may read the shared log file: the group "adm", which Debian-like systems give
/// to administrators for reading logs; nothing where it does not exist.
std::optional<gid_t> administratorsGroup();

}  // namespace qb::platform
