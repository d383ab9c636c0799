// The process table: the processes of one user, from /proc, and signals sent to them.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qb::platform::proctable {

/// The longest command name the kernel keeps (its 16-byte field, less the terminating NUL).
inline constexpr std::size_t kMaxCommandName = 15;

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;        ///< effective uid
  std::string command;  ///< the kernel's command name, at most kMaxCommandName bytes
  char state = '\0';    ///< the kernel's state letter ('R', 'S', 'Z'...); '\0' when unknown

  bool isZombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool operator==(const ProcessEntry&) const = default;
};

/// The command name and state letter of a /proc/<pid>/stat line: "pid (name) S ...". The name
/// runs to the last ')' of the line, since a process may put ')' and spaces in its own name.
/// Nothing for a line that does not have that shape.
struct StatFields {
  std::string command;
  char state = '\0';
};
std::optional<StatFields> parseStatLine(std::string_view line);

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  /// The processes whose effective uid is `uid`, in ascending pid order. An error only when the
  /// table itself cannot be read; processes that end while being read are left out.
  virtual Expected<std::vector<ProcessEntry>, std::error_code> processesOfUser(uid_t uid) const = 0;
  /// Sends `signal` to the process `entry` describes, provided it is still that process (same
  /// pid, uid and command name): a pid reused by an unrelated process is left alone
  /// (`no_such_process`).
  virtual Expected<void, std::error_code> signalProcess(const ProcessEntry& entry, int signal) = 0;
};

/// The table in use: the one installed in the process context (a test's
/// `ScopedOverride<ProcessTable>`), else the machine's (/proc).
ProcessTable& processTable();

}  // namespace qb::platform::proctable
