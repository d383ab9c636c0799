/*
 * Runs the agent program as a child process on a chosen root and exchanges store commands with it
 * through the library's own stubs. A test starts the process, waits until its endpoint can be
 * looked up, and then asks for the port, which requires this process to use the same root. The
 * process methods share pid_, which is positive while a child remains to be reaped and -1
 * otherwise. Separately, a function can be run in a forked child under another uid, with its text
 * coming back through a pipe.
 */
#include "AgentdHarness.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/AgentRoutines.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/registry/ServiceRegistry.h"
#include "support/ChildProcess.h"

namespace qb::agentd::testing {

namespace registry = platform::registry;

TempRoot::~TempRoot() { agent::resetAgentPortCachesForTesting(); }

AgentProcess::AgentProcess(const std::filesystem::path& root) : root_(root) {}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

bool AgentProcess::start() {
  const std::string root = root_.string();
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    std::vector<const char*> argv = {QUORBIS_AGENTD_PATH, "--root", root.c_str(), "--foreground"};
    for (const std::string& argument : arguments_) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only when execv failed. _Exit keeps the child from running the exit handlers and
    // flushing the buffers it inherited. The parent has already returned true by then, so
    // waitUntilServing is what notices the exit.
    std::_Exit(127);
  }
  return true;
}

bool AgentProcess::waitUntilServing(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string previousRoot = platform::fileSystemRoot();
  platform::setFileSystemRoot(root_.string());
  bool serving = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. A match means it has exited and been reaped here, so
    // pid_ is cleared and a later stop or wait returns -1.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    registry::LookupResult found =
        registry::lookUp(agent::kAgentServiceName, registry::LookupForm::Privileged);
    if (found.status == registry::kLookupSuccess) {
      serving = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both exits from the loop use break so that the caller's root is put back on either result.
  platform::setFileSystemRoot(previousRoot);
  return serving;
}

int AgentProcess::stop(int signal) {
  // Also protects kill, for which 0 and -1 mean whole groups of processes.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait();
}

int AgentProcess::wait() {
  if (pid_ <= 0) return -1;
  const int status = qb::testing::reapChild(pid_);
  pid_ = -1;
  return status;
}

void useRoot(const std::filesystem::path& root) {
  platform::setFileSystemRoot(root.string());
  agent::resetAgentPortCachesForTesting();
}

std::uint32_t agentPort() { return GetZEVAgentPort(); }

StoreAnswer storeCommand(std::uint32_t port, std::int32_t command, std::int32_t selector,
                         const plist::Dictionary& request) {
  StoreAnswer answer;
  plist::WriteResult bytes = plist::writeBinary(plist::Value(request));
  if (!bytes) {
    answer.transport = -1;
    return answer;
  }
  agent::ReplyBuffer reply;
  answer.transport =
      zevUsr_persistentstorecmd(port, *bytes, command, selector, &reply, &answer.status);
  if (answer.transport != 0) return answer;
  plist::ReadResult value = plist::read(reply.bytes);
  // An unreadable reply leaves the dictionary empty with transport still 0, and profilesOf then
  // returns an empty array.
  if (value && value->isDictionary()) answer.reply = std::move(*value->asDictionary());
  return answer;
}

plist::Array profilesOf(const StoreAnswer& answer) {
  const plist::Array* array = answer.reply.getArray("profilesarray");
  return array != nullptr ? *array : plist::Array{};
}

plist::Dictionary makeProfile(std::string_view identifier, std::string_view uuid,
                              std::string_view payloadText) {
  plist::Dictionary payload{{"PayloadType", "com.example.settings"},
                            {"PayloadUUID", std::string(uuid) + "-payload"},
                            {"PayloadIdentifier", std::string(identifier) + ".payload"},
                            {"Text", std::string(payloadText)}};
  return plist::Dictionary{{"PayloadIdentifier", std::string(identifier)},
                           {"PayloadUUID", std::string(uuid)},
                           {"PayloadType", "Configuration"},
                           {"PayloadDisplayName", "Test profile"},
                           {"PayloadVersion", 1},
                           {"PayloadContent", plist::Array{plist::Value(std::move(payload))}}};
}

std::string inChild(const std::function<std::string()>& body, std::optional<uid_t> uid) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string result;
    // The uid goes last, because after giving it up the process may no longer change its groups or
    // gid.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      result = "could not drop privileges";
    } else {
      result = body();
    }
    [[maybe_unused]] const ssize_t n = ::write(fds[1], result.data(), result.size());
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  // Reads to end of file before waiting, so a long text cannot fill the pipe and block the child.
  // The parent's write end had to be closed first, or the end would never come.
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) result.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child exited abnormally";
  return result;
}

}  // namespace qb::agentd::testing
