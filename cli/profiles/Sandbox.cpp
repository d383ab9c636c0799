#include "Sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/ProcessSpawn.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/plugins/ServiceConnection.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
// The resource folders of the two message bundles.
constexpr const char* kMessageFolders[] = {
    "/System/Library/Tholos/Kestrin.app/Resources",
    "/System/Library/PrivateFrameworks/Quorbis.framework/Resources",
};
constexpr auto kAgentStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);

// What a sandbox root is furnished from.
struct Components {
  std::string agent;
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
    if (name == "toolsModule") found.toolsModule = std::move(path);
    if (name == "pluginDescriptors") found.pluginDescriptors = std::move(path);
    if (name == "messageBundles") found.messageBundles = std::move(path);
  }
  if (found.agent.empty() || found.toolsModule.empty() || found.pluginDescriptors.empty() ||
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
  const fs::path temporary = path.string() + ".new";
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

// The last line of the agent's log, to say why it did not come up.
std::string agentLogTail() {
  std::ifstream in(pathUnderRoot(kAgentLog));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = std::move(line);
  }
  return last;
}

// Starts the agent for the root in use, as a child in a session of its own, with its standard
// error in the root's agent log. It gets a clean environment: what it reads of one (the
// language, the debug switch, the trust store, the buses and display its alerts and rights
// checks reach) and nothing else of the caller's.
pid_t spawnAgent(std::string* why) {
  const fs::path log = pathUnderRoot(kAgentLog);
  if (!makeFolders(log.parent_path())) {
    *why = "cannot make " + log.parent_path().string();
    return -1;
  }
  process::SpawnOptions options;
  options.program = componentSet().agent;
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
    *why = "cannot start the agent " + options.program + ": " + std::strerror(started.error());
    return -1;
  }
  return *started;
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Sends SIGTERM to a process that is not our child, and SIGKILL when it outlives the timeout.
void stopProcess(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return;
  const auto deadline = Clock::now() + kStopTimeout;
  while (!processGone(pid)) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stops the agent this session started (our child) and collects it.
void stopAgent(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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

std::unique_ptr<Sandbox> Sandbox::open(bool keepRunning, Failure* failure) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox());
  sandbox->keepRunning_ = keepRunning;
  const QBAgentStatus status = QBGetAgentStatus();
  if (!isSandboxRoot()) {
    if (!status.reachable) {
      failure->kind = FailureKind::Unavailable;
      failure->reason = "the management agent does not answer at " + status.endpoint +
                        " (is quorbis-agentd running? --root DIR tries a sandbox instead)";
      return nullptr;
    }
    return sandbox;
  }

  furnish();
  for (const PluginService& service : pluginServices()) {
    if (service.pid == 0) sandbox->idleServices_.push_back(service.serviceName);
  }
  if (status.reachable) return sandbox;

  std::string why;
  const pid_t pid = spawnAgent(&why);
  if (pid < 0) {
    failure->kind = FailureKind::Unavailable;
    failure->reason = why;
    return nullptr;
  }
  const auto deadline = Clock::now() + kAgentStartTimeout;
  for (;;) {
    if (QBGetAgentStatus().reachable) {
      sandbox->agentPid_ = pid;
      return sandbox;
    }
    int exitStatus = 0;
    const bool exited = ::waitpid(pid, &exitStatus, WNOHANG) == pid;
    if (exited || Clock::now() > deadline) {
      if (!exited) stopAgent(pid);
      failure->kind = FailureKind::Unavailable;
      failure->reason = "the agent for " + QBCopyFileSystemRoot() +
                        (exited ? " did not start" : " did not answer in time");
      if (const std::string tail = agentLogTail(); exited && !tail.empty()) {
        failure->reason += " (" + tail + ")";
      }
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Sandbox::stopStartedServices() {
  for (const std::string& name : idleServices_) {
    if (const pid_t pid = servicePid(name); pid > 0) stopProcess(pid);
  }
}

Sandbox::~Sandbox() {
  if (keepRunning_) {
    if (agentPid_ > 0) {
      std::fprintf(stderr, "quorbis-profiles: the agent for %s keeps running (process %d)\n",
                   QBCopyFileSystemRoot().c_str(), static_cast<int>(agentPid_));
    }
    return;
  }
  stopStartedServices();
  if (agentPid_ > 0) stopAgent(agentPid_);
}

}  // namespace qb::profiles
