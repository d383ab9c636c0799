// A program started the way a service manager starts a socket-activated service:
// `systemd-socket-activate --seqpacket -l PATH` makes the listening socket, waits for the first
// connection, and runs the program in its own place with the socket as descriptor 3
// (LISTEN_FDS, LISTEN_PID).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qb::testing {

class SocketActivatedProcess {
 public:
  /// True when the machine has the launcher (a test that needs it skips otherwise).
  static bool launcherAvailable();

  /// `socketPath` is made by the launcher (its folder must exist); `environment` holds
  /// "NAME=value" entries, the only ones the program gets besides the launcher's own.
  SocketActivatedProcess(std::filesystem::path socketPath, std::vector<std::string> command,
                         std::vector<std::string> environment = {});
  ~SocketActivatedProcess();  // SIGKILL when still running
  SocketActivatedProcess(const SocketActivatedProcess&) = delete;
  SocketActivatedProcess& operator=(const SocketActivatedProcess&) = delete;

  /// Starts the launcher and waits until its socket listens, without connecting to it (which
  /// would start the program). The socket is then given `socketMode`, as a socket unit's
  /// SocketMode= does. False when the launcher ended or did not listen in time.
  bool start(mode_t socketMode = 0666, int timeoutMs = 10000);
  /// Sends `signal` and waits for the exit; the exit status (128 + signal when killed).
  int stop(int signal);
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path socketPath_;
  std::vector<std::string> command_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
};

/// True when a SOCK_SEQPACKET socket bound to `path` is listening (from /proc/net/unix).
bool seqpacketListening(const std::filesystem::path& path);

}  // namespace qb::testing
