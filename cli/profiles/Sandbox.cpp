#include "Sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <quorbis/foundation/ProcessSpawn.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "RootOption.h"
#include "SandboxComponents.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDescriptorFolder = "/etc/quorbis/plugins.d";
constexpr const char* kEntitlementFile = "/etc/quorbis/entitlements.d/quorbis-profiles.plist";
constexpr const char* kToolsBundle =
    "/System/Library/Tholos/Kestrin.app/Contents/PlugIns/ZEVToolsInterface.bundle";
constexpr const char* kToolsModuleName = "ZEVToolsInterface.so";
constexpr const char* kAgentLog = "/var/log/quorbis-agentd.log";
constexpr const char* kCloudConfigLog = "/var/log/quorbis-cloudconfigd.log";
// The two services of the cloud-configuration daemon, in the order it starts serving them: once
// the second answers, both do.
constexpr const char* kCloudConfigServices[] = {"com.zorvane.Kestrin.cloudconfigurationd",
                                                "com.zorvane.Kestrin.enroll"};
// The resource folders a sandbox root gets: the two message bundles and the reminder's job.
constexpr const char* kMessageFolders[] = {
    "/System/Library/Tholos/Kestrin.app/Resources",
    "/System/Library/PrivateFrameworks/Quorbis.framework/Resources",
    // The enrollment reminder's job definition, which the control tool reads under the root.
    "/System/Library/LaunchAgents",
};
// The commands that share a sandbox root coordinate here: "lease" is held shared by every
// command for its whole run, "guard" exclusively around each command's arrival and departure,
// and "started.plist" says what the sandbox started (and what ran before it did).
constexpr const char* kLeaseFolder = "/run/quorbis-profiles";
// The agent's status when another agent holds the root.
constexpr int kAgentAlreadyRunning = 3;
constexpr auto kAgentStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);

// What a sandbox root is furnished from.
struct Components {
  std::string agent;
  std::string cloudConfigDaemon;
  std::string toolsModule;
  std::string pluginDescriptors;
  std::string messageBundles;
};

// The build tree's components, when this program was built there: the marker next to it names
// them. The marker counts only when it is a regular file of the program's owner that no one else
// may write, so that a file dropped beside a program cannot redirect what it starts as root.
std::optional<Components> buildTreeComponents(const fs::path& program) {
  const fs::path marker = program.parent_path() / components::kBuildTreeMarker;
  struct stat programStat {};
  struct stat markerStat {};
  if (::stat(program.c_str(), &programStat) != 0 ||
      ::lstat(marker.c_str(), &markerStat) != 0 || !S_ISREG(markerStat.st_mode) ||
      markerStat.st_uid != programStat.st_uid || (markerStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  std::ifstream in(marker);
  Components found;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(0, tab);
    std::string path = line.substr(tab + 1);
    if (name == "agent") found.agent = std::move(path);
    if (name == "cloudConfigDaemon") found.cloudConfigDaemon = std::move(path);
    if (name == "toolsModule") found.toolsModule = std::move(path);
    if (name == "pluginDescriptors") found.pluginDescriptors = std::move(path);
    if (name == "messageBundles") found.messageBundles = std::move(path);
  }
  if (found.agent.empty() || found.cloudConfigDaemon.empty() || found.toolsModule.empty() || found.pluginDescriptors.empty() ||
      found.messageBundles.empty()) {
    return std::nullopt;
  }
  return found;
}

Components findComponents() {
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  if (!ec) {
    if (auto built = buildTreeComponents(program)) return std::move(*built);
  }
  const fs::path folder = program.parent_path();
  return {(folder / components::kAgentFromProgram).lexically_normal().string(),
          (folder / components::kCloudConfigDaemonFromProgram).lexically_normal().string(),
          (folder / components::kToolsModuleFromProgram).lexically_normal().string(),
          components::kPluginDescriptors, components::kMessageBundles};
}

const Components& componentSet() {
  static const Components found = findComponents();
  return found;
}

std::string programPath() {
  std::error_code ec;
  return fs::canonical("/proc/self/exe", ec).string();
}

// Makes `folder` and every missing folder above it, each 0755 whatever the umask.
bool makeFolders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!makeFolders(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return ::chmod(folder.c_str(), 0755) == 0 || fs::is_directory(folder, ec);
}

// Copies the tree `from` to `to` when `to` does not exist yet: folders 0755, files 0644.
void copyTreeIfMissing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)) || !fs::is_directory(from, ec)) return;
  if (!makeFolders(to)) return;
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (it->is_directory(ec)) {
      makeFolders(target);
    } else if (it->is_regular_file(ec)) {
      fs::copy_file(it->path(), target, fs::copy_options::skip_existing, ec);
      ::chmod(target.c_str(), 0644);
    }
  }
}

void writeFileIfDifferent(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> current((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    if (current == bytes) return;
  }
  const fs::path temporary = path.string() + ".new." + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (written) {
    fs::rename(temporary, path, ec);
  } else {
    fs::remove(temporary, ec);
  }
}

// Puts in place what a sandbox root lacks. Nothing that is there already is replaced, except the
// entitlement record of this program, which must name the program that runs.
void furnish() {
  const Components& from = componentSet();

  for (const char* folder : kMessageFolders) {
    copyTreeIfMissing(fs::path(from.messageBundles) / fs::path(folder).relative_path(),
                      pathUnderRoot(folder));
  }

  const fs::path descriptors = pathUnderRoot(kDescriptorFolder);
  if (makeFolders(descriptors)) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(from.pluginDescriptors, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".plist" || !it->is_regular_file(ec)) continue;
      const fs::path target = descriptors / it->path().filename();
      if (fs::copy_file(it->path(), target, fs::copy_options::skip_existing, ec)) {
        ::chmod(target.c_str(), 0644);
      }
    }
  }

  const fs::path entitlements = pathUnderRoot(kEntitlementFile);
  if (makeFolders(entitlements.parent_path())) {
    plist::Dictionary granted{{std::string(kQBProfileDomainServiceHostEntitlement), true}};
    plist::Value record(
        plist::Dictionary{{"Program", programPath()}, {"Entitlements", std::move(granted)}});
    if (plist::WriteResult bytes = plist::writeXml(record)) {
      writeFileIfDifferent(entitlements, *bytes);
    }
  }

  const fs::path bundle = pathUnderRoot(kToolsBundle);
  if (makeFolders(bundle)) {
    std::error_code ec;
    const fs::path module = bundle / kToolsModuleName;
    if (!fs::exists(fs::symlink_status(module, ec))) {
      fs::create_symlink(from.toolsModule, module, ec);
    }
  }
}

// The last line of a daemon's log, to say why it did not come up.
std::string logTail(const char* logFile) {
  std::ifstream in(pathUnderRoot(logFile));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = std::move(line);
  }
  return last;
}

// Reports that one of the root's daemons (`what`) did not come up: it ended (with the last line
// of its log, when there is one) or did not answer in time.
void reportDaemonDidNotStart(Failure* failure, const std::string& what, bool exited,
                             const char* logFile) {
  failure->kind = FailureKind::Unavailable;
  failure->reason = what + " for " + QBCopyFileSystemRoot() +
                    (exited ? " did not start" : " did not answer in time");
  if (const std::string tail = logTail(logFile); exited && !tail.empty()) {
    failure->reason += " (" + tail + ")";
  }
}

// Starts one of the root's daemons (the agent, the cloud-configuration daemon) for the root in
// use, as a child in a session of its own, with its standard error in `logFile` under the root.
// It gets a clean environment: what it reads of one (the language, the debug switch, the trust
// store, the buses and display its alerts and rights checks reach) and nothing else of the
// caller's.
pid_t spawnDaemon(const std::string& program, const char* logFile, std::string* why) {
  const fs::path log = pathUnderRoot(logFile);
  if (!makeFolders(log.parent_path())) {
    *why = "cannot make " + log.parent_path().string();
    return -1;
  }
  process::SpawnOptions options;
  options.program = program;
  options.arguments = {"--root", QBCopyFileSystemRoot(), "--foreground"};
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (std::string& entry : process::environmentEntries(
           {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QUORBIS_LOG_DEBUG", "SSL_CERT_DIR",
            "SSL_CERT_FILE", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
            "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "HOME", "ASAN_OPTIONS",
            "UBSAN_OPTIONS", "LSAN_OPTIONS", "LLVM_PROFILE_FILE"})) {
    options.environment.push_back(std::move(entry));
  }
  options.standardErrorFile = log.string();
  options.newSession = true;
  auto started = process::spawnProgram(options);
  if (!started) {
    *why = "cannot start " + options.program + ": " + std::strerror(started.error());
    return -1;
  }
  return *started;
}

// The start time of a process (clock ticks after boot), 0 when it is gone or a zombie.
std::uint64_t processStart(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() <= close + 2 || line[close + 2] == 'Z') return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // State is field 3 of the line, the start time field 22.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

bool processGone(pid_t pid) { return processStart(pid) == 0; }

// Waits until `pid` is gone, up to `timeout`; collects it when it is our child.
bool awaitGone(pid_t pid, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    if (processGone(pid)) {
      ::waitpid(pid, &status, WNOHANG);
      return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stops a process: SIGTERM, then SIGKILL when it outlives the timeout. It is gone (and
// collected when it is our child) on return, so whatever comes next never meets it ending.
void stopProcess(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  if (awaitGone(pid, kStopTimeout)) return;
  ::kill(pid, SIGKILL);
  awaitGone(pid, kStopTimeout);
}

pid_t servicePid(const std::string& name) {
  std::shared_ptr<plugins::ServiceConnection> connection =
      plugins::ServiceConnection::connectToService(name, plugins::ServiceLookup::Privileged,
                                                   nullptr);
  if (!connection) return 0;
  const pid_t pid = connection->processIdentifier();
  connection->invalidate();
  return pid;
}

}  // namespace

std::vector<PluginService> pluginServices() {
  std::vector<PluginService> services;
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::directory_iterator(pathUnderRoot(kDescriptorFolder), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".plist") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    plist::ReadResult value = plist::read(bytes);
    const plist::Dictionary* d = value ? value->asDictionary() : nullptr;
    const std::string* name = d != nullptr ? d->getString("ServiceName") : nullptr;
    if (name == nullptr) continue;
    PluginService service{file.filename().string(), *name, {}, 0};
    if (const plist::Array* types = d->getArray("PayloadTypes")) {
      for (const plist::Value& type : *types) {
        if (const std::string* text = type.asString()) service.payloadTypes.push_back(*text);
      }
    }
    service.pid = servicePid(service.serviceName);
    services.push_back(std::move(service));
  }
  return services;
}

namespace {

// What the sandbox started on a root, kept across its commands.
struct StartedRecord {
  /// The agent the sandbox started; kAgentPending while it is being started (whichever agent
  /// then answers for the root is the sandbox's).
  pid_t agentPid = 0;
  std::uint64_t agentStart = 0;
  /// The cloud-configuration daemon the sandbox started, with its start time; 0 for none,
  /// kAgentPending while it is being started.
  pid_t cloudConfigPid = 0;
  std::uint64_t cloudConfigStart = 0;
  std::set<std::string> runningBefore;  ///< plug-in services that ran before the sandbox's
};

constexpr pid_t kAgentPending = -1;

fs::path leaseFolder() { return pathUnderRoot(kLeaseFolder); }
fs::path recordPath() { return leaseFolder() / "started.plist"; }

std::optional<StartedRecord> readRecord() {
  std::ifstream in(recordPath(), std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  plist::ReadResult value = plist::read(bytes);
  const plist::Dictionary* d = value ? value->asDictionary() : nullptr;
  if (d == nullptr) return std::nullopt;
  StartedRecord record;
  if (const plist::Value* pid = d->find("AgentPid"); pid != nullptr && pid->asInteger()) {
    record.agentPid = static_cast<pid_t>(pid->asInteger()->asSigned());
  }
  if (const plist::Value* start = d->find("AgentStart"); start != nullptr && start->asInteger()) {
    record.agentStart = start->asInteger()->asUnsigned();
  }
  if (const plist::Value* pid = d->find("CloudConfigPid"); pid != nullptr && pid->asInteger()) {
    record.cloudConfigPid = static_cast<pid_t>(pid->asInteger()->asSigned());
  }
  if (const plist::Value* start = d->find("CloudConfigStart");
      start != nullptr && start->asInteger()) {
    record.cloudConfigStart = start->asInteger()->asUnsigned();
  }
  if (const plist::Array* before = d->getArray("RunningBefore")) {
    for (const plist::Value& name : *before) {
      if (const std::string* text = name.asString()) record.runningBefore.insert(*text);
    }
  }
  return record;
}

void writeRecord(const StartedRecord& record) {
  plist::Array before;
  for (const std::string& name : record.runningBefore) before.emplace_back(name);
  plist::Value value(plist::Dictionary{{"AgentPid", static_cast<std::int64_t>(record.agentPid)},
                                       {"AgentStart", static_cast<std::int64_t>(record.agentStart)},
                                       {"CloudConfigPid",
                                        static_cast<std::int64_t>(record.cloudConfigPid)},
                                       {"CloudConfigStart",
                                        static_cast<std::int64_t>(record.cloudConfigStart)},
                                       {"RunningBefore", std::move(before)}});
  if (plist::WriteResult bytes = plist::writeXml(value)) writeFileIfDifferent(recordPath(), *bytes);
}

// Opens one of the lease files, 0600, never through a link. The folder must be a real folder of
// this user that nobody else can write: what is recorded there decides what is stopped.
int openLeaseFile(const char* name) {
  const fs::path folder = leaseFolder();
  if (!makeFolders(folder.parent_path())) return -1;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return -1;
  }
  const int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int lockFile(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Held while a command arrives or departs; the kernel lets it go if the command dies.
class Guard {
 public:
  Guard() : fd_(openLeaseFile("guard")) {
    if (fd_ >= 0 && lockFile(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The plug-in processes started for this root, serving or not yet (one whose starter died
// while it came up serves nothing yet): the root and service name in their environment.
std::vector<std::pair<pid_t, std::string>> pluginProcessesForRoot() {
  std::vector<std::pair<pid_t, std::string>> found;
  const std::string rootEntry = std::string("QUORBIS_ROOT=") + QBCopyFileSystemRoot();
  const std::string serviceKey = "QUORBIS_SERVICE_NAME=";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((it->path() / "environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string environment;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) environment.append(buffer, n);
    ::close(fd);
    bool forRoot = false;
    std::string service;
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      const std::string_view entry(environment.data() + at, end - at);
      if (entry == rootEntry) forRoot = true;
      if (entry.starts_with(serviceKey)) service = entry.substr(serviceKey.size());
      at = end + 1;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (forRoot && !service.empty() && !processGone(pid)) found.emplace_back(pid, service);
  }
  return found;
}

// The processes of `program` for this root that this program starts (its agent or
// cloud-configuration daemon, with this root), up or still coming up.
std::vector<pid_t> daemonProcessesForRoot(const std::string& program) {
  std::vector<pid_t> found;
  const std::string expected =
      program + '\0' + "--root" + '\0' + QBCopyFileSystemRoot() + '\0';
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string command;
    char buffer[4096];
    for (ssize_t n; command.size() < expected.size() && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      command.append(buffer, n);
    }
    ::close(fd);
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (command.starts_with(expected) && !processGone(pid)) found.push_back(pid);
  }
  return found;
}

std::set<std::string> runningServices() {
  std::set<std::string> running;
  for (const PluginService& service : pluginServices()) {
    if (service.pid > 0) running.insert(service.serviceName);
  }
  return running;
}

// Starts the agent and waits for it to answer. An agent that finds another holding the root
// (one that is still ending, or one started outside the sandbox) is followed: the root's agent
// is whichever answers, and it is started again while none does.
bool startAgent(StartedRecord* record, Failure* failure) {
  const auto deadline = Clock::now() + kAgentStartTimeout;
  // An agent the sandbox started earlier (its starter died before it answered) is the
  // sandbox's still when it is the one that answers.
  const pid_t otherIsOurs = record->agentPid != 0 ? kAgentPending : 0;
  // An agent of this program that runs for the root already is waited for, never raced: one busy
  // enough to let no connection in for a moment, or one still coming up whose starter was killed.
  // A second one would find the root held, or win it and leave the first to take it later. The
  // record keeps saying whose it is.
  while (!daemonProcessesForRoot(componentSet().agent).empty()) {
    if (QBGetAgentStatus().reachable) return true;
    if (Clock::now() > deadline) {
      failure->kind = FailureKind::Unavailable;
      failure->reason = "the agent for " + QBCopyFileSystemRoot() + " runs but does not answer";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (;;) {
    // Marked before the start, so a command that dies at any point leaves it to the next one.
    record->agentPid = kAgentPending;
    record->agentStart = 0;
    writeRecord(*record);
    std::string why;
    const pid_t pid = spawnDaemon(componentSet().agent, kAgentLog, &why);
    if (pid < 0) {
      failure->kind = FailureKind::Unavailable;
      failure->reason = why;
      return false;
    }
    record->agentPid = pid;
    record->agentStart = processStart(pid);
    writeRecord(*record);
    bool otherAgent = false;
    for (;;) {
      if (const QBAgentStatus agent = QBGetAgentStatus(); agent.reachable) {
        if (agent.pid != pid) {
          // Another agent answered first (one still coming up when ours was started): ours
          // ends by itself, finding the root held.
          awaitGone(pid, kStopTimeout);
          record->agentPid = otherIsOurs;
          record->agentStart = 0;
          writeRecord(*record);
        }
        return true;
      }
      int exitStatus = 0;
      const bool exited = !otherAgent && ::waitpid(pid, &exitStatus, WNOHANG) == pid;
      if (exited && WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == kAgentAlreadyRunning) {
        otherAgent = true;
        break;
      }
      if (exited || Clock::now() > deadline) {
        if (!exited) stopProcess(pid);
        record->agentPid = 0;
        record->agentStart = 0;
        writeRecord(*record);
        reportDaemonDidNotStart(failure, "the agent", exited, kAgentLog);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Another agent holds the root: wait for it a moment, else start ours again.
    record->agentPid = otherIsOurs;
    record->agentStart = 0;
    writeRecord(*record);
    const auto retry = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < retry && !QBGetAgentStatus().reachable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (QBGetAgentStatus().reachable) return true;
    if (Clock::now() > deadline) {
      failure->kind = FailureKind::Unavailable;
      failure->reason = "another agent holds " + QBCopyFileSystemRoot() + " but does not answer";
      return false;
    }
  }
}

bool cloudConfigAnswers() {
  return servicePid(kCloudConfigServices[std::size(kCloudConfigServices) - 1]) > 0;
}

// Starts the cloud-configuration daemon for the root and waits until it serves, unless one
// serves there already (that one is not the sandbox's to stop). Its settings are the root's.
// Only for the super-user: the daemon serves the super-user alone, and the library asks it only
// for a caller that is.
bool startCloudConfigDaemon(StartedRecord* record, Failure* failure) {
  if (::geteuid() != 0 || cloudConfigAnswers()) return true;
  const std::string& program = componentSet().cloudConfigDaemon;
  // One of ours still coming up (its starter died) is waited for, not raced.
  const auto deadline = Clock::now() + kAgentStartTimeout;
  while (!daemonProcessesForRoot(program).empty()) {
    if (cloudConfigAnswers()) return true;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Marked before the start, so a command that dies at any point leaves it to the next one.
  record->cloudConfigPid = kAgentPending;
  record->cloudConfigStart = 0;
  writeRecord(*record);
  std::string why;
  const pid_t pid = spawnDaemon(program, kCloudConfigLog, &why);
  if (pid < 0) {
    record->cloudConfigPid = 0;
    writeRecord(*record);
    failure->kind = FailureKind::Unavailable;
    failure->reason = why;
    return false;
  }
  record->cloudConfigPid = pid;
  record->cloudConfigStart = processStart(pid);
  writeRecord(*record);
  for (;;) {
    if (cloudConfigAnswers()) return true;
    int exitStatus = 0;
    const bool exited = ::waitpid(pid, &exitStatus, WNOHANG) == pid;
    if (exited || Clock::now() > deadline) {
      if (!exited) stopProcess(pid);
      record->cloudConfigPid = 0;
      record->cloudConfigStart = 0;
      writeRecord(*record);
      reportDaemonDidNotStart(failure, "the cloud-configuration daemon", exited, kCloudConfigLog);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<Sandbox> Sandbox::open(bool keepRunning, Failure* failure) {
  return open(keepRunning, {}, failure);
}

std::unique_ptr<Sandbox> Sandbox::open(bool keepRunning, const Daemons& daemons,
                                       Failure* failure) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  sandbox->keepRunning_ = keepRunning;
  if (!isSandboxRoot()) {
    const QBAgentStatus status = QBGetAgentStatus();
    if (!status.reachable) {
      failure->kind = FailureKind::Unavailable;
      failure->reason = "the management agent does not answer at " + status.endpoint +
                        " (is quorbis-agentd running? --root DIR tries a sandbox instead)";
      return nullptr;
    }
    return sandbox;
  }

  // Every command holds the lease (shared) while it runs; arrivals and departures are one at a
  // time under the guard, so the first in records what ran before and the last out, the only
  // one that can then take the lease exclusively, stops what the sandbox started.
  const Guard guard;
  const int lease = guard.held() ? openLeaseFile("lease") : -1;
  if (lease < 0) {
    // The root's sandbox belongs to another user: use what runs there, start and stop nothing.
    if (QBGetAgentStatus().reachable) return sandbox;
    failure->kind = FailureKind::Unavailable;
    failure->reason = "no agent answers for " + QBCopyFileSystemRoot() +
                      ", and this user cannot start one there (" + leaseFolder().string() +
                      " is not this user's)";
    return nullptr;
  }
  if (lockFile(lease, LOCK_SH) != 0) {
    ::close(lease);
    failure->kind = FailureKind::Unavailable;
    failure->reason = std::string("cannot take the sandbox's lease: ") + std::strerror(errno);
    return nullptr;
  }
  sandbox->lease_ = lease;

  furnish();
  std::optional<StartedRecord> record = readRecord();
  // A record left by commands that ended without a last one out (they were killed) still says
  // what the sandbox started; only a root without one starts a new record.
  if (!record) {
    record = StartedRecord{};
    record->runningBefore = runningServices();
    writeRecord(*record);
  }
  if (!QBGetAgentStatus().reachable && !startAgent(&*record, failure)) {
    sandbox->leaveLocked();
    return nullptr;
  }
  if (daemons.cloudConfig && !startCloudConfigDaemon(&*record, failure)) {
    sandbox->leaveLocked();
    return nullptr;
  }
  return sandbox;
}

void Sandbox::leaveLocked() {
  if (lease_ < 0) return;
  std::optional<StartedRecord> record = readRecord();
  if (record && keepRunning_) {
    // What runs now is no longer the sandbox's to stop.
    pid_t kept = 0;
    if (record->agentPid > 0 && processStart(record->agentPid) == record->agentStart) {
      kept = record->agentPid;
    } else if (record->agentPid == kAgentPending) {
      kept = QBGetAgentStatus().pid;
    }
    if (kept > 0) {
      std::fprintf(stderr, "quorbis-profiles: the agent for %s keeps running (process %d)\n",
                   QBCopyFileSystemRoot().c_str(), static_cast<int>(kept));
    }
    record->agentPid = 0;
    record->agentStart = 0;
    if (record->cloudConfigPid > 0 &&
        processStart(record->cloudConfigPid) == record->cloudConfigStart) {
      std::fprintf(stderr,
                   "quorbis-profiles: the cloud-configuration daemon for %s keeps running "
                   "(process %d)\n",
                   QBCopyFileSystemRoot().c_str(), static_cast<int>(record->cloudConfigPid));
    }
    record->cloudConfigPid = 0;
    record->cloudConfigStart = 0;
    for (const std::string& name : runningServices()) record->runningBefore.insert(name);
    writeRecord(*record);
  }
  if (lockFile(lease_, LOCK_EX | LOCK_NB) == 0) {
    if (record) {
      for (const PluginService& service : pluginServices()) {
        if (service.pid > 0 && record->runningBefore.count(service.serviceName) == 0) {
          stopProcess(service.pid);
        }
      }
      // And those that came up without a command left to use them.
      std::set<std::string> described;
      for (const PluginService& service : pluginServices()) described.insert(service.serviceName);
      for (const auto& [pid, service] : pluginProcessesForRoot()) {
        if (described.count(service) != 0 && record->runningBefore.count(service) == 0) {
          stopProcess(pid);
        }
      }
      // The daemon before the agent: its hand-over sets flags through the agent.
      if (record->cloudConfigPid != 0) {
        if (record->cloudConfigPid > 0 && record->cloudConfigStart != 0 &&
            processStart(record->cloudConfigPid) == record->cloudConfigStart) {
          stopProcess(record->cloudConfigPid);
        }
        // And another one still coming up, whose starter was killed.
        for (const pid_t pid : daemonProcessesForRoot(componentSet().cloudConfigDaemon)) {
          stopProcess(pid);
        }
      }
      if (record->agentPid > 0 && record->agentStart != 0 &&
          processStart(record->agentPid) == record->agentStart) {
        stopProcess(record->agentPid);
      } else if (record->agentPid == kAgentPending) {
        if (const QBAgentStatus agent = QBGetAgentStatus(); agent.reachable && agent.pid > 0) {
          stopProcess(agent.pid);
        }
      }
      // And any other agent the sandbox started that is still coming up (one whose starter
      // was killed): it would take the root once the one stopped above is gone.
      if (record->agentPid != 0) {
        for (const pid_t pid : daemonProcessesForRoot(componentSet().agent)) stopProcess(pid);
      }
    }
    std::error_code ec;
    fs::remove(recordPath(), ec);
  }
  ::close(lease_);
  lease_ = -1;
}

Sandbox::~Sandbox() {
  if (lease_ < 0) return;
  const Guard guard;
  if (!guard.held()) {
    ::close(lease_);
    return;
  }
  leaveLocked();
}

}  // namespace qb::profiles
