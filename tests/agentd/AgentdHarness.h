// The real agent on a temporary root, and a small client that speaks to it through the
// library's routine stubs.
#pragma once

#include <sys/types.h>

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/TempRoot.h"

namespace qb::agentd::testing {

/// A temporary file-system root for the agent, the process's root while it lives; agent
/// endpoints found under it are forgotten when it goes.
class TempRoot : public qb::testing::TempRoot {
 public:
  TempRoot() : qb::testing::TempRoot("qba") {}
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  std::filesystem::path storeFolder() const { return path() / "var/db/Quorbis/Store"; }
};

/// quorbis-agentd --root <root> --foreground, started as a child process.
class AgentProcess {
 public:
  explicit AgentProcess(const std::filesystem::path& root);
  ~AgentProcess();  // SIGKILL when still running
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  /// Starts the program; false when it could not be started.
  bool start();
  /// Waits until the endpoint answers a lookup (or the process exited); false on either failure.
  bool waitUntilServing(int timeoutMs = 10000);
  /// Sends `signal` and waits for the exit; the exit status (128 + signal when killed).
  int stop(int signal);
  /// Waits for the process to exit by itself; the exit status.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

/// Makes the process's file-system root `root` and forgets cached agent endpoints.
void useRoot(const std::filesystem::path& root);

/// The agent's endpoint for the calling process (the lookup form the library uses), or 0.
std::uint32_t agentPort();

struct StoreAnswer {
  std::int32_t transport = 0;  ///< the stub's status (0: the exchange worked)
  std::int32_t status = 0;     ///< the agent's status
  plist::Dictionary reply;
};

/// One store command through `zevUsr_persistentstorecmd`.
StoreAnswer storeCommand(std::uint32_t port, std::int32_t command, std::int32_t selector,
                         const plist::Dictionary& request);

/// The records of a listing reply.
plist::Array profilesOf(const StoreAnswer& answer);

/// A small profile dictionary.
plist::Dictionary makeProfile(std::string_view identifier, std::string_view uuid,
                              std::string_view payloadText = "x");

/// Runs `body` in a forked child, first dropped to `uid` (and the same gid, no groups) when
/// given. `body` returns "" for success or a description of what went wrong.
std::string inChild(const std::function<std::string()>& body, std::optional<uid_t> uid);

/// The uid that tests drop to ("nobody").
inline constexpr uid_t kNobody = 65534;

}  // namespace qb::agentd::testing
