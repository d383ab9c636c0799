// Scale: what a command costs on a store of 0, 1,000 and 10,000 installed profiles.
//
// Each store size gets a sandbox root of its own with the real agent running on it. The store is
// filled straight through the agent's store API before the agent starts: half the profiles for
// the device, half spread over 100 users that exist only in the store. Every root also holds the
// same 10 profiles of the user "nobody" (the listing of one user) and the identifier
// "org.example.scale.listed" (the listing of one identifier), so that those listings return the
// same on every size and only the store around them grows. The filler profiles set keys in 1,000
// shared preference domains, so the device's managed preferences are as large as the store.
//
// Install, replace and remove work on device profiles, through the library (QBProfileManager in
// this process) and through the command (quorbis-profiles, one process per call). The counters
// agent_rss_mib and agent_peak_mib are the agent's resident memory after the benchmark and its peak
// since it started.
//
// Run it from a release build as root (the agent and the plug-ins run as the super-user):
//   scripts/bench-scale     or     build/release/bench/bench_scale
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/ProcessSpawn.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "agentd/Store.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/log/SystemLog.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;  // NOLINT: a benchmark
using plist::Array;
using plist::Dictionary;
using plist::Value;

constexpr int kFillerUsers = 100;
constexpr int kFillerDomains = 1000;
constexpr int kListedUserProfiles = 10;
constexpr const char* kListedUser = "nobody";
constexpr const char* kListedIdentifier = "org.example.scale.listed";

Dictionary document(const std::string& identifier, const std::string& uuid,
                    const std::string& domain, int value) {
  Dictionary settings{{"value", value}, {"label", "scale benchmark setting"}};
  Dictionary payload{{"PayloadType", "com.zorvane.Kestrin.preferences"},
                     {"PayloadVersion", 1},
                     {"PayloadIdentifier", identifier + ".settings"},
                     {"PayloadUUID", uuid + "-SETTINGS"},
                     {"PayloadDisplayName", "Scale settings"},
                     {"PayloadContent", Dictionary{{domain, std::move(settings)}}}};
  return Dictionary{{"PayloadType", "Configuration"},
                    {"PayloadVersion", 1},
                    {"PayloadIdentifier", identifier},
                    {"PayloadUUID", uuid},
                    {"PayloadDisplayName", "Scale profile " + identifier},
                    {"PayloadOrganization", "Quorbis benchmarks"},
                    {"PayloadDescription", "One of many profiles of the scale benchmark."},
                    {"PayloadContent", Array{Value(std::move(payload))}}};
}

// The record the library would have stored for `doc`, installed and finished.
Dictionary storedRecord(const Dictionary& doc, const std::string& userName,
                        const std::string& guid) {
  std::shared_ptr<QBProfile> profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  profile->setAssignedUserName(userName);
  profile->setAssignedUserGUID(guid);
  profile->setInstallationDate(plist::Date{700000000.0});
  return profile->configurationProfileDictionary();
}

std::string fillerGuid(int user) {
  char text[64];
  std::snprintf(text, sizeof(text), "5CA1E000-0000-0000-0000-%012d", user);
  return text;
}

std::string domainOf(int n) { return "org.example.scale.domain" + std::to_string(n); }

process::CapturedRun runProfiles(std::vector<std::string> arguments) {
  process::SpawnOptions options;
  options.program = QUORBIS_PROFILES_PATH;
  options.arguments = std::move(arguments);
  options.environment = process::environmentEntries({"PATH", "HOME", "LANG"});
  auto run = process::runCapturingOutput(std::move(options), 64u << 20);
  if (!run) {
    std::fprintf(stderr, "quorbis-profiles does not start: errno %d\n", run.error());
    std::exit(1);
  }
  return *run;
}

void writeXml(const fs::path& path, const Dictionary& doc) {
  auto xml = plist::writeXml(Value(doc));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(xml->data()), static_cast<std::streamsize>(xml->size()));
  ::chmod(path.c_str(), 0644);
}

// One sandbox root with its agent.
class ScaleRoot {
 public:
  explicit ScaleRoot(int filler) : filler_(filler) {
    char folder[] = "/tmp/qb-scale-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::exit(1);
    root_ = folder;
    ::chmod(folder, 0755);
    // The command puts the tools module, plug-in descriptors and message bundles in place and
    // makes the store; its agent stops again when it ends.
    if (runProfiles({"list", "--root", root_.string()}).exitStatus != 0) {
      std::fprintf(stderr, "the sandbox root %s cannot be prepared\n", root_.c_str());
      std::exit(1);
    }
    enter();
    fill();
    // This program hosts the plug-ins when it installs through the library.
    const Dictionary entitlement{
        {"Program", fs::read_symlink("/proc/self/exe").string()},
        {"Entitlements", Dictionary{{std::string(kQBProfileDomainServiceHostEntitlement), true}}}};
    writeXml(root_ / "etc/quorbis/entitlements.d/bench-scale.plist", entitlement);
    startAgent();
    // The first recomposition writes the managed preferences of the whole filled store; the
    // benchmarks measure the ones after it.
    MIG_ProfileRecompositeZEVForUser("_computerlevel", 0, "WARM-UP", nullptr, false, nullptr);
  }

  ~ScaleRoot() {
    enter();
    ::kill(agent_, SIGTERM);
    int status = 0;
    while (::waitpid(agent_, &status, 0) < 0 && errno == EINTR) {
    }
    // The plug-in services the library started for this root stop with the sandbox's command.
    (void)runProfiles({"list", "--root", root_.string()});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  /// Makes this root the process's file-system root.
  void enter() {
    platform::ProcessContext::process().setRoot(root_.string());
    agent::resetAgentPortCachesForTesting();
  }

  const fs::path& root() const { return root_; }
  std::string rootText() const { return root_.string(); }
  pid_t agent() const { return agent_; }

  /// A document file of a device profile to install with the command.
  fs::path documentFile(const std::string& identifier, const std::string& uuid, int value) {
    const fs::path path = root_ / ("doc-" + uuid + ".qbprofile");
    writeXml(path, document(identifier, uuid, "org.example.scale.measured", value));
    return path;
  }

  double memoryMiB(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(agent_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    }
    return 0;
  }

 private:
  void fill() {
    platform::LogCapture quiet;
    const std::string folder = platform::underRoot(QB_CreatePersistentStoreDirectory());
    auto stores = agentd::Stores::open(folder, {.durable = false});
    if (!stores) {
      std::fprintf(stderr, "the store in %s cannot be opened\n", folder.c_str());
      std::exit(1);
    }
    agentd::ProfileStore& store = (*stores)->profiles();
    for (int i = 0; i < filler_; ++i) {
      const std::string id = "org.example.scale.filler." + std::to_string(i);
      const Dictionary doc =
          document(id, "FILLER-" + std::to_string(i), domainOf(i % kFillerDomains), i);
      const bool device = i % 2 == 0;
      const std::string guid = device ? "_computerlevel" : fillerGuid(i / 2 % kFillerUsers);
      const std::string name =
          device ? "_computerlevel" : "scaleuser" + std::to_string(i / 2 % kFillerUsers);
      (void)store.insert(storedRecord(doc, name, guid), name, guid);
    }
    const std::optional<QBUserRecord> listed = QBUserRecord::recordWithName(kListedUser);
    const std::string guid = listed->generatedUID().value_or("");
    for (int i = 0; i < kListedUserProfiles; ++i) {
      const std::string id = "org.example.scale.user." + std::to_string(i);
      const Dictionary doc = document(id, "USER-" + std::to_string(i), "org.example.scale.user", i);
      (void)store.insert(storedRecord(doc, kListedUser, guid), std::string(kListedUser), guid);
    }
    const Dictionary doc = document(kListedIdentifier, "LISTED", "org.example.scale.listed", 1);
    (void)store.insert(storedRecord(doc, "_computerlevel", "_computerlevel"),
                       std::string("_computerlevel"), "_computerlevel");
  }

  void startAgent() {
    agent_ = ::fork();
    if (agent_ == 0) {
      const std::string root = root_.string();
      const char* argv[] = {QUORBIS_AGENTD_PATH, "--root", root.c_str(), "--foreground", nullptr};
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);
      ::execv(argv[0], const_cast<char* const*>(argv));
      std::_Exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (GetZEVAgentPort() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the agent does not start\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      agent::resetAgentPortCachesForTesting();
    }
  }

  int filler_;
  fs::path root_;
  pid_t agent_ = -1;
};

ScaleRoot& rootOf(int filler) {
  static std::map<int, std::unique_ptr<ScaleRoot>> roots;
  auto& slot = roots[filler];
  if (!slot) slot = std::make_unique<ScaleRoot>(filler);
  slot->enter();
  return *slot;
}

void memoryCounters(benchmark::State& state, const ScaleRoot& root) {
  state.counters["agent_rss_mib"] = root.memoryMiB("VmRSS:");
  state.counters["agent_peak_mib"] = root.memoryMiB("VmHWM:");
}

std::shared_ptr<QBProfile> deviceProfile(const std::string& identifier, const std::string& uuid,
                                         int value) {
  const Dictionary doc = document(identifier, uuid, "org.example.scale.measured", value);
  return QBProfile::initWithConfigurationProfileDictionary(&doc);
}

// A failed step ends the run of its benchmark: the figures would measure something else.
void expectOk(benchmark::State&, const std::optional<JXError>& error, const char* what) {
  if (!error) return;
  std::fprintf(stderr, "%s: %s\n", what, error->localizedDescription().c_str());
  std::exit(1);
}

// ----- through the library

void BM_LibraryInstall(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  const auto manager = QBProfileManager::sharedProfileManager();
  int n = 0;
  for (auto _ : state) {
    const std::string id = "org.example.scale.install";
    auto profile = deviceProfile(id, "INSTALL-" + std::to_string(n), n);
    ++n;
    expectOk(state, manager->installProfile(profile, nullptr), "install");
    state.PauseTiming();
    expectOk(state, manager->uninstallProfileByIdentifier(id, nullptr, std::nullopt), "remove");
    state.ResumeTiming();
  }
  memoryCounters(state, root);
}

void BM_LibraryReplace(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  const auto manager = QBProfileManager::sharedProfileManager();
  const std::string id = "org.example.scale.replace";
  expectOk(state, manager->installProfile(deviceProfile(id, "REPLACE-first", 0), nullptr),
           "install");
  int n = 0;
  for (auto _ : state) {
    ++n;
    expectOk(state,
             manager->installProfile(deviceProfile(id, "REPLACE-" + std::to_string(n), n), nullptr),
             "replace");
  }
  (void)manager->uninstallProfileByIdentifier(id, nullptr, std::nullopt);
  memoryCounters(state, root);
}

void BM_LibraryRemove(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  const auto manager = QBProfileManager::sharedProfileManager();
  const std::string id = "org.example.scale.remove";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    expectOk(state,
             manager->installProfile(deviceProfile(id, "REMOVE-" + std::to_string(n), n), nullptr),
             "install");
    ++n;
    state.ResumeTiming();
    expectOk(state, manager->uninstallProfileByIdentifier(id, nullptr, std::nullopt), "remove");
  }
  memoryCounters(state, root);
}

void BM_LibraryListIdentifier(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  for (auto _ : state) {
    auto listed = agent::listProfilesWithIdentifier(kListedIdentifier, "_computerlevel");
    if (!listed || listed->size() != 1) std::exit(1);
    benchmark::DoNotOptimize(listed);
  }
  memoryCounters(state, root);
}

void BM_LibraryListUser(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  const auto manager = QBProfileManager::sharedProfileManager();
  const std::optional<QBUserRecord> user = QBUserRecord::recordWithName(kListedUser);
  for (auto _ : state) {
    auto listed = manager->installedProfiles(&*user);
    if (!listed || listed->size() != kListedUserProfiles) std::exit(1);
    benchmark::DoNotOptimize(listed);
  }
  memoryCounters(state, root);
}

void BM_LibraryListAll(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  platform::LogCapture quiet;
  const auto manager = QBProfileManager::sharedProfileManager();
  for (auto _ : state) {
    auto listed = manager->allInstalledProfiles();
    if (!listed) std::exit(1);
    benchmark::DoNotOptimize(listed);
  }
  memoryCounters(state, root);
}

// ----- through the command

void expectExit(benchmark::State&, const process::CapturedRun& run, const char* what) {
  if (run.exitStatus == 0) return;
  std::fprintf(stderr, "%s failed: %s\n", what, run.output.substr(0, 300).c_str());
  std::exit(1);
}

void BM_CommandInstall(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  const std::string id = "org.example.scale.command.install";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path doc = root.documentFile(id, "CINSTALL-" + std::to_string(n), n);
    ++n;
    state.ResumeTiming();
    expectExit(state, runProfiles({"install", "--json", "--root", root.rootText(), "--path", doc}),
               "install");
    state.PauseTiming();
    expectExit(state,
               runProfiles({"remove", "--json", "--root", root.rootText(), "--identifier", id}),
               "remove");
    state.ResumeTiming();
  }
  memoryCounters(state, root);
}

void BM_CommandReplace(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  const std::string id = "org.example.scale.command.replace";
  expectExit(state,
             runProfiles({"install", "--json", "--root", root.rootText(), "--path",
                          root.documentFile(id, "CREPLACE-first", 0)}),
             "install");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    const fs::path doc = root.documentFile(id, "CREPLACE-" + std::to_string(n), n);
    state.ResumeTiming();
    expectExit(state, runProfiles({"install", "--json", "--root", root.rootText(), "--path", doc}),
               "replace");
  }
  (void)runProfiles({"remove", "--json", "--root", root.rootText(), "--identifier", id});
  memoryCounters(state, root);
}

void BM_CommandRemove(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  const std::string id = "org.example.scale.command.remove";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    expectExit(state,
               runProfiles({"install", "--json", "--root", root.rootText(), "--path",
                            root.documentFile(id, "CREMOVE-" + std::to_string(n), n)}),
               "install");
    ++n;
    state.ResumeTiming();
    expectExit(state,
               runProfiles({"remove", "--json", "--root", root.rootText(), "--identifier", id}),
               "remove");
  }
  memoryCounters(state, root);
}

void BM_CommandListUser(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    expectExit(state,
               runProfiles({"list", "--json", "--root", root.rootText(), "--user", kListedUser}),
               "list --user");
  }
  memoryCounters(state, root);
}

void BM_CommandListAll(benchmark::State& state) {
  ScaleRoot& root = rootOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    expectExit(state, runProfiles({"list", "--json", "--root", root.rootText(), "--all"}),
               "list --all");
  }
  memoryCounters(state, root);
}

// QB_SCALE_ITERATIONS sets the runs of each benchmark (15), more when profiling one of them.
void sizes(benchmark::internal::Benchmark* b) {
  const char* iterations = std::getenv("QB_SCALE_ITERATIONS");
  b->ArgName("profiles")->Arg(0)->Arg(1000)->Arg(10000);
  b->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations ? std::atoi(iterations) : 15);
}

BENCHMARK(BM_LibraryInstall)->Apply(sizes);
BENCHMARK(BM_LibraryReplace)->Apply(sizes);
BENCHMARK(BM_LibraryRemove)->Apply(sizes);
BENCHMARK(BM_LibraryListIdentifier)->Apply(sizes);
BENCHMARK(BM_LibraryListUser)->Apply(sizes);
BENCHMARK(BM_LibraryListAll)->Apply(sizes);
BENCHMARK(BM_CommandInstall)->Apply(sizes);
BENCHMARK(BM_CommandReplace)->Apply(sizes);
BENCHMARK(BM_CommandRemove)->Apply(sizes);
BENCHMARK(BM_CommandListUser)->Apply(sizes);
BENCHMARK(BM_CommandListAll)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
