#include "ServerMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/StorePaths.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FileRoutines.h"
#include "Server.h"
#include "ServerRoutines.h"
#include "Store.h"
#include "agent/AgentProtocol.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/UniqueFd.h"
#include "platform/registry/ServiceRegistry.h"

namespace qb::agentd {
namespace {

constexpr const char* kLockFileName = "agentd.lock";

std::atomic<Server*> gServer{nullptr};
// A stop asked for before the server exists is kept and honoured as soon as it does.
std::atomic<bool> gStopRequested{false};

void onStopSignal(int) {
  gStopRequested.store(true);
  if (Server* server = gServer.load()) server->requestStop();
}

// Installed before anything else, so a SIGTERM at any point of the start ends the agent cleanly.
void installStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Says why the agent cannot start, to the log and, for someone watching, to the terminal.
int failStart(int status, const char* what, const std::string& detail) {
  logMessage(LogLevel::Error, "agentd: %s: %s", what, detail.c_str());
  std::fprintf(stderr, "quorbis-agentd: %s: %s\n", what, detail.c_str());
  return status;
}

// Makes `path` and its missing parents (mode 0755), without following a link at any step.
bool makeFolders(const std::string& path) {
  std::string prefix;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (!prefix.empty() && (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

// The store folder must be a real folder of the agent's user that nobody else can write to.
std::string storeFolderProblem(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::geteuid()) return "not owned by the agent's user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return {};
}

// Without --foreground: the agent continues in a child of a new session, and the parent exits
// with the child's start-up status, so whoever started it learns whether it runs.
int detach(int* readyPipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child > 0) {
    ::close(fds[1]);
    unsigned char status = kExitFailed;
    const ssize_t n = ::read(fds[0], &status, 1);
    std::_Exit(n == 1 ? status : kExitFailed);
  }
  ::close(fds[0]);
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  *readyPipe = fds[1];
  return 0;
}

void reportStart(int* readyPipe, int status) {
  if (*readyPipe < 0) return;
  const unsigned char byte = static_cast<unsigned char>(status);
  [[maybe_unused]] const ssize_t n = ::write(*readyPipe, &byte, 1);
  ::close(*readyPipe);
  *readyPipe = -1;
}

int start(const AgentOptions& options, int* readyPipe) {
  installStopHandlers();
  platform::setFileSystemRoot(options.root);

  // The store folder (a data vault) lives under "/var/db/Quorbis", which the agent makes.
  const std::string stateFolder = platform::underRoot("/var/db/Quorbis");
  if (!makeFolders(stateFolder)) {
    return failStart(kExitFailed, "cannot make the state folder", stateFolder);
  }
  const std::string storeFolder = platform::underRoot(QB_CreatePersistentStoreDirectory());
  if (const std::string problem = storeFolderProblem(storeFolder); !problem.empty()) {
    return failStart(kExitFailed, "the store folder cannot be used", storeFolder + ": " + problem);
  }

  // One agent per root: the lock is held for the life of the process and released by the
  // kernel however the process ends, so a killed agent never blocks its successor.
  const std::string lockPath = storeFolder + "/" + kLockFileName;
  platform::UniqueFd lock(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return failStart(kExitFailed, "cannot open the lock file", std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return failStart(kExitAlreadyRunning, "another agent runs on this root", options.root);
    }
    return failStart(kExitFailed, "cannot lock the store", std::strerror(errno));
  }

  StoreResult<std::unique_ptr<Stores>> stores = Stores::open(storeFolder);
  if (!stores) {
    return failStart(kExitFailed, "cannot open the stores", stores.error().message());
  }

  // The endpoint: the socket the service manager made for it when started by one, else our own.
  platform::registry::ListenResult listening =
      platform::registry::listenOn(agent::kAgentServiceName);
  if (!listening.listener) {
    return failStart(kExitFailed, "cannot listen on the agent endpoint",
                     std::strerror(listening.error));
  }
  const int listenFd = listening.listener.get();
  // Our own socket file is removed before the endpoint's lock goes; the manager's stays.
  const std::string socketPath = listening.activated ? std::string() : listening.path;

  AgentContext context{**stores};
  RoutineTable routines = makeRoutineTable(context);
  // The file side: the profiles flag, hint flags, cache files, login-window settings and the
  // recomposition of managed preferences, all over the profile store; they live as long as the
  // server that calls them.
  StoreProfileSource profileSource((*stores)->profiles());
  NotificationPoster poster;
  installFileRoutines(routines, profileSource, poster);
  Server::Options serverOptions;
  serverOptions.idleTimeoutMs = options.idleTimeoutSeconds * 1000;
  Server server(routines, serverOptions);

  gServer.store(&server);
  if (gStopRequested.load()) server.requestStop();

  logMessage(LogLevel::Debug, "agentd: serving on root %s", options.root.c_str());
  reportStart(readyPipe, kExitClean);
  server.run(listenFd);
  gServer.store(nullptr);

  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  logMessage(LogLevel::Debug, "agentd: stopped");
  return kExitClean;
}

}  // namespace

int runAgent(const AgentOptions& options) {
  int readyPipe = -1;
  if (!options.foreground && detach(&readyPipe) != 0) {
    return failStart(kExitFailed, "cannot detach", std::strerror(errno));
  }
  const int status = start(options, &readyPipe);
  reportStart(&readyPipe, status);
  return status;
}

}  // namespace qb::agentd
