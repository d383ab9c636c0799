// Verifying one application's entitlements against the installed provisioning profiles: the cost
// should be that of the profiles of its application identifier (a store query and one signature
// and trust check each), not that of the whole store. BM_VerifyApplication runs the whole check
// (QBValidateProvisioningDictionaries, through the real agent on a temporary root) with 1 and with
// 100 profiles installed, one of them the application's; compare the two in one run.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/provisioning/QBProvisioningManager.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/AgentRoutines.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/log/SystemLog.h"
#include "support/TestPki.h"

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::TestPki;

// Stands both in each profile's device list and in the sandbox's host-uuid file; the two must
// agree for the profiles to name this machine.
constexpr const char* kMachine = "2B0D6F3C-1E57-4A2B-9C7D-5F00A1B2C3D4";

std::vector<std::uint8_t> documentFor(int n) {
  const TestPki& pki = TestPki::shared();
  char uuid[64];
  // The padding keeps the usual 8-4-4-4-12 shape: n = 7 ends in 000000000007. The same n goes into
  // the application identifier, so each profile belongs to a different application.
  std::snprintf(uuid, sizeof uuid, "6A1C0E52-7F3B-4B8E-A1D2-%012d", n);
  const Dictionary profile{
      {"UUID", Value(uuid)},
      {"Name", Value("Bench " + std::to_string(n))},
      {"Version", Value(1)},
      {"ProvisionedDevices", Array{Value(kMachine)}},
      {"DeveloperCertificates", Array{Value(Data(pki.smimeLeaf().der))}},
      {"Entitlements", Dictionary{{"com.zorvane.application-identifier",
                                   Value("TEAM1.com.example.app" + std::to_string(n))},
                                  {"keychain-access-groups", Array{Value("TEAM1.*")}},
                                  {"get-task-allow", Value(true)}}}};
  auto xml = qb::plist::writeXml(Value(profile));
  // The intermediate certificate travels with the signature, so a chain can be built from the leaf
  // to the root that Machine installs as the anchor.
  return pki.sign(*xml, {&pki.leaf()}, {.extraCertificates = {&pki.intermediate()}});
}

// A temporary root with its own agent, for the lifetime of the object. The constructor writes the
// anchor and host identifier, switches this process to the root, starts the agent and then
// installs the profiles. A failure is kept in ok_, to be checked before measuring.
class Machine {
 public:
  explicit Machine(int installed) {
    char pattern[] = "/tmp/qbbp.XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "etc/quorbis");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the agent starts.
    std::ofstream(root_ / "etc/quorbis/provisioning-anchor.pem")
        << TestPki::shared().root().certificatePem;
    std::ofstream(root_ / "etc/quorbis/host-uuid") << kMachine << "\n";
    previous_ = qb::platform::fileSystemRoot();
    qb::platform::setFileSystemRoot(root_.string());
    startAgent();
    // Numbering starts at 0, so app0, the application being verified, has its profile at every
    // size from 1 up.
    for (int n = 0; n < installed; ++n) {
      if (QBProvisioningManager::sharedProvisioningManager()->installProvisioningProfile(
              documentFor(n))) {
        ok_ = false;
      }
    }
  }
  ~Machine() {
    // After a failed fork agent_ is -1, and kill with -1 would signal every process this user may
    // signal. Waiting for the child makes sure it has ended before its root is deleted.
    if (agent_ > 0) {
      ::kill(agent_, SIGTERM);
      ::waitpid(agent_, nullptr, 0);
    }
    qb::platform::setFileSystemRoot(previous_);
    qb::agent::resetAgentPortCachesForTesting();
    std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }

 private:
  void startAgent() {
    // Made before the fork so that the child already has the text its argument list points to.
    const std::string root = root_.string();
    agent_ = ::fork();
    if (agent_ == 0) {
      const char* argv[] = {QUORBIS_AGENTD_PATH, "--root", root.c_str(), "--foreground", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      // Reached only if execv fails. _Exit ends the child without running the exit handlers and
      // static destructors it inherited from the benchmark process.
      std::_Exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    qb::agent::resetAgentPortCachesForTesting();
    while (GetZEVAgentPort() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Returning instead of exiting lets the constructor finish, so the destructor still stops
        // the child and removes the root.
        ok_ = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Drops the cached result of the failed lookup, so the next pass looks for the agent's port
      // afresh.
      qb::agent::resetAgentPortCachesForTesting();
    }
  }

  std::filesystem::path root_;
  std::string previous_;
  pid_t agent_ = -1;
  bool ok_ = true;
};

void BM_VerifyApplication(benchmark::State& state) {
  qb::platform::LogCapture quiet;  // the check logs every step; keep the console for results
  // Declared after the log capture and therefore destroyed before it, so messages logged in this
  // process during teardown are captured too.
  Machine machine(static_cast<int>(state.range(0)));
  if (!machine.ok()) {
    state.SkipWithError("the agent or an installation failed");
    return;
  }
  // The request fits profile 0: the same application identifier, a keychain group covered by
  // "TEAM1.*", and the certificate listed among the profile's developer certificates.
  const Dictionary options{
      {QBInstalledProvisioningProfilesApplicationIdentifierKey, Value("TEAM1.com.example.app0")},
      {QBInstalledProvisioningProfilesEntitlementsKey,
       Dictionary{{"keychain-access-groups", Array{Value("TEAM1.shared")}},
                  {"get-task-allow", Value(true)}}},
      {QBInstalledProvisioningProfilesCertChainKey,
       Array{Value(Data(TestPki::shared().smimeLeaf().der))}}};
  std::optional<JXError> error;
  // One untimed run proves that the check succeeds, so the loop does not measure an early refusal.
  if (!QBValidateProvisioningDictionaries(options, &error)) {
    state.SkipWithError("the application was not allowed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(QBValidateProvisioningDictionaries(options, &error));
    // Without this the captured log would grow with each iteration. The call is inside the timed
    // loop, so its small cost is part of the result.
    quiet.clear();
  }
}

// The smallest argument has to be 1, since a store of 0 would lack the profile for app0.
BENCHMARK(BM_VerifyApplication)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
