/*
 * Runs a command behind the systemd socket launcher and lets a test wait for the socket without
 * connecting to it. start() forks the launcher, polls the kernel's socket table through
 * seqpacketListening() and then sets the socket's mode; stop() signals the child and reaps it. A
 * positive pid_ means a child that has not been reaped yet.
 */
#include "support/SocketActivation.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ChildProcess.h"

namespace qb::testing {
namespace {

constexpr const char* kLauncher = "/usr/bin/systemd-socket-activate";

}  // namespace

bool SocketActivatedProcess::launcherAvailable() { return ::access(kLauncher, X_OK) == 0; }

SocketActivatedProcess::SocketActivatedProcess(std::filesystem::path socketPath,
                                               std::vector<std::string> command,
                                               std::vector<std::string> environment)
    : socketPath_(std::move(socketPath)),
      command_(std::move(command)),
      environment_(std::move(environment)) {}

SocketActivatedProcess::~SocketActivatedProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

bool SocketActivatedProcess::start(mode_t socketMode, int timeoutMs) {
  std::vector<std::string> argv = {kLauncher, "--seqpacket", "-l", socketPath_.string()};
  // Passed as options because the launcher itself is executed with nothing but PATH.
  for (const std::string& each : environment_) argv.push_back("--setenv=" + each);
  // Ends the launcher's options, so dashes in the command's arguments reach the program.
  argv.push_back("--");
  argv.insert(argv.end(), command_.begin(), command_.end());
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    std::vector<char*> args;
    for (std::string& each : argv) args.push_back(each.data());
    args.push_back(nullptr);
    // The launcher's own environment, like the service manager's, is not the test's.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* const env[] = {path, nullptr};
    ::execve(kLauncher, args.data(), env);
    // Leaves without running the exit handlers copied from the test process.
    std::_Exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!seqpacketListening(socketPath_)) {
    int status = 0;
    // This call reaps the child, so pid_ is cleared; a later stop() would otherwise signal a
    // number the system may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // On timeout pid_ stays set, so stop() or the destructor still ends the launcher.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::chmod(socketPath_.c_str(), socketMode) == 0;
}

int SocketActivatedProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = reapChild(pid_);
  pid_ = -1;
  return status;
}

bool seqpacketListening(const std::filesystem::path& path) {
  // Num RefCount Protocol Flags Type St Inode Path; a listening socket has __SO_ACCEPTCON
  // (0x10000) in its flags, and SOCK_SEQPACKET is type 5.
  std::ifstream table("/proc/net/unix");
  std::string line;
  // Drops the column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, bound;
    // Unbound sockets have no path column, so the last read fails and the row is skipped.
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound != path.string() || type != "0005") continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000u) != 0) return true;
  }
  return false;
}

}  // namespace qb::testing
