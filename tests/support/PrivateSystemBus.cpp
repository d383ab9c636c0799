/*
 * Runs a dbus-daemon of its own for a test, with its socket and configuration under run/dbus in
 * the given root. The constructor writes the configuration, spawns the daemon and waits for the
 * address it prints; if any of this is found to fail, error_ says why and no child remains.
 * exportAddress is a separate step that points the process environment at this bus, and the
 * destructor undoes it before it stops the daemon.
 */
#include "support/PrivateSystemBus.h"

#include "support/PipeReading.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace qb::testing {
namespace {

// The policy of a stock system bus: anyone may connect, send and receive signals and talk to the
// bus daemon; method calls to other services and name ownership need holes nobody punches. What
// works here works on a real system bus without a policy file of ours.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::filesystem::path& root) {
  const auto folder = root / "run" / "dbus";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error_ = "cannot create " + folder.string();
    return;
  }
  const std::string socket = (folder / "system_bus_socket").string();
  std::string config = kConfig;
  // The 8 is the length of the "@SOCKET@" marker, which kConfig must keep for the find to succeed.
  config.replace(config.find("@SOCKET@"), 8, socket);
  const auto configPath = folder / "system.conf";
  {
    // The inner scope closes the stream, which flushes the text before the daemon reads the file.
    std::ofstream out(configPath, std::ios::trunc);
    out << config;
    if (!out.good()) {
      error_ = "cannot write " + configPath.string();
      return;
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The daemon prints its address on descriptor 3 once it listens.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy on descriptor 3 is the one meant for the daemon,
  // matching --print-address=3 below.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const std::string configArg = "--config-file=" + configPath.string();
  // With --nofork the daemon stays our direct child, so pid_ is the process to signal and reap.
  std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nopidfile",
                                   "--print-address=3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number itself, so the message is made from that and not from
    // errno.
    error_ =
        "cannot start dbus-daemon: " + std::error_code(spawned, std::system_category()).message();
    return;
  }
  pid_ = pid;

  // The newline shows that the address is complete. A daemon that exits early closes the pipe and
  // ends the wait before the ten seconds are up.
  const std::string line = readPipeUntil(fds[0], "\n", std::chrono::seconds(10));
  ::close(fds[0]);
  const auto newline = line.find('\n');
  if (newline == std::string::npos) {
    error_ = "dbus-daemon did not report its address";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Reset so that the destructor does not signal a pid that has already been reaped.
    pid_ = -1;
    return;
  }
  address_ = line.substr(0, newline);
}

void PrivateSystemBus::exportAddress() {
  // Only the first call saves the old value; a repeated one would otherwise record this bus's own
  // address as the one to restore.
  if (!exported_) {
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousAddress_ = old;
    exported_ = true;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  if (exported_) {
    if (previousAddress_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the daemon is reaped and no zombie
    // is left.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace qb::testing
