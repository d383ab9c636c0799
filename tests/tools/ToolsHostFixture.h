// A temporary root with the real agent, the plug-in descriptors of the reference plug-ins (and
// the tests' own), this test program registered as the entitled host, and the tools module in
// the tools bundle. Plug-in services the module starts are stopped again by their process ids.
#pragma once

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::tools::testing {

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

inline constexpr const char* kPreferencesService = "com.zorvane.Kestrin.preferences";
inline constexpr const char* kRemovalPasswordService = "com.zorvane.profileRemovalPassword";
inline constexpr const char* kHostingService = "com.example.hosting";

// The mode is fixed at 0644 whatever the umask, because the catalog ignores a descriptor that
// others can write. A failed encoding ends only this helper, and no file is written.
inline void writePlist(const fs::path& path, const Value& value) {
  auto xml = plist::writeXml(value);
  ASSERT_TRUE(xml.has_value());
  qb::testing::writeFile(path, std::string(xml->begin(), xml->end()));
  ::chmod(path.c_str(), 0644);
}

// The entries of `extra` are set last, so they can replace the standard keys as well as add to
// them. The identifier is derived from the UUID: "M-1" gives "com.example.M-1".
inline Dictionary payload(std::string type, std::string uuid, Dictionary extra = {}) {
  Dictionary d{{"PayloadType", type},
               {"PayloadUUID", uuid},
               {"PayloadIdentifier", "com.example." + uuid},
               {"PayloadVersion", 1}};
  for (const auto& entry : extra) d.set(entry.key, entry.value);
  return d;
}

// The UUID is derived from the identifier, so profiles with different identifiers also differ in
// UUID. If the document is refused, the failure is recorded and null is returned, so callers that
// go on to use the profile must allow for that.
inline std::shared_ptr<QBProfile> makeProfile(const std::string& identifier, Array payloads) {
  Dictionary doc{{"PayloadIdentifier", identifier},
                 {"PayloadUUID", "UUID-" + identifier},
                 {"PayloadType", "Configuration"},
                 {"PayloadDisplayName", "Test " + identifier},
                 {"PayloadVersion", 1},
                 {"PayloadContent", std::move(payloads)}};
  std::optional<JXError> error;
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc, &error);
  EXPECT_NE(profile, nullptr) << (error ? error->localizedDescription() : "");
  return profile;
}

// Everything the agent and the module read is put in place first, then the agent is started and
// awaited. A test body therefore begins with an agent that answers, while plug-in services may not
// be running yet. Suites use this class through an alias and override `beforeAgent` if they need
// more files.
class ToolsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so nothing below has been made. TearDown tests for this
    // and leaves early.
    if (::geteuid() != 0) GTEST_SKIP() << "plug-in services and the agent run as the super-user";
    ::setenv("QUORBIS_ROOT", root_.c_str(), 1);
    // An earlier test in this process may have left the port of its own agent in the cache.
    agent::resetAgentPortCachesForTesting();

    for (const char* folder : {"etc/quorbis/entitlements.d", "etc/quorbis/plugins.d"}) {
      fs::create_directories(root_ / folder);
      for (fs::path p = root_ / folder; p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }
    Dictionary entitlements{{std::string(kQBProfileDomainServiceHostEntitlement), true}};
    // The entitlement is tied to the program's path, and `/proc/self/exe` resolves to the running
    // test binary. A forked child keeps the same executable, so the entry covers the children that
    // load the module too.
    writePlist(root_ / "etc/quorbis/entitlements.d/tests.plist",
               Value(Dictionary{{"Program", fs::read_symlink("/proc/self/exe").string()},
                                {"Entitlements", entitlements}}));
    describe("preferences.plist", kPreferencesService, QUORBIS_PREFERENCES_PLUGIN,
             {"--exit-when-idle", "30"}, {"com.zorvane.Kestrin.preferences"});
    describe("removal-password.plist", kRemovalPasswordService, QUORBIS_REMOVAL_PASSWORD_PLUGIN,
             {"--exit-when-idle", "30"}, {"com.zorvane.profileRemovalPassword"});
    describe("hosting.plist", kHostingService, QUORBIS_HOSTING_PLUGIN, {}, {"com.example.hosting"});

    const fs::path module = toolsModulePath();
    fs::create_directories(module.parent_path());
    // Without options, `copy_file` throws if the target exists. The root is new for each test, so
    // that does not arise.
    fs::copy_file(QUORBIS_TOOLS_MODULE, module);
    ::chmod(module.c_str(), 0755);

    // A fatal failure inside `beforeAgent` would only end that method. The wrapper makes it end
    // SetUp as well, before any agent is started.
    ASSERT_NO_FATAL_FAILURE(beforeAgent());
    agent_ = ::fork();
    ASSERT_GE(agent_, 0);
    if (agent_ == 0) {
      const std::string root = root_.string();
      const char* argv[] = {QUORBIS_AGENTD_PATH, "--root", root.c_str(), "--foreground", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      // Reached only if `execv` failed. `_Exit` skips exit handlers and destructors, so this copy
      // of the test program cannot delete the temporary root or go on to run tests.
      std::_Exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each turn checks that the agent is still alive and that time is left, then waits 10 ms and
    // drops the cached answer. Without that reset, a failed first look could be repeated from the
    // cache until the deadline.
    while (GetZEVAgentPort() == 0) {
      int status = 0;
      // With WNOHANG, `waitpid` gives 0 while the agent runs and its process id once it has
      // exited, so an early exit is reported at once and not after ten seconds.
      ASSERT_NE(::waitpid(agent_, &status, WNOHANG), agent_) << "the agent exited";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      agent::resetAgentPortCachesForTesting();
    }
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // Services go first, while the agent runs and QUORBIS_ROOT still leads to their sockets; the
    // variable is cleared last.
    for (const char* service : {kPreferencesService, kRemovalPasswordService, kHostingService}) {
      stopService(service);
    }
    if (agent_ > 0) {
      ::kill(agent_, SIGTERM);
      int status = 0;
      // A signal can interrupt the wait, so it is repeated on EINTR. Waiting until the agent is
      // gone keeps it from using the root while that is being deleted.
      while (::waitpid(agent_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    agent::resetAgentPortCachesForTesting();
    ::unsetenv("QUORBIS_ROOT");
  }

  /// What a test needs in place before the agent starts (it inherits the environment).
  virtual void beforeAgent() {}

  void describe(const std::string& file, const std::string& service, const std::string& program,
                std::vector<std::string> arguments, std::vector<std::string> types,
                std::optional<double> startTimeout = std::nullopt) {
    Array args(arguments.begin(), arguments.end());
    Array owned(types.begin(), types.end());
    Dictionary d{{"ServiceName", service},
                 {"Program", program},
                 {"Arguments", args},
                 {"PayloadTypes", owned}};
    // The key is left out when no value is given, which lets the parser's default apply.
    if (startTimeout) d.set("StartTimeout", *startTimeout);
    writePlist(root_ / "etc/quorbis/plugins.d" / file, Value(d));
  }

  /// The process id of a running plug-in service, from its capabilities; 0 when none runs.
  static pid_t servicePid(const char* service) {
    auto connection = plugins::ServiceConnection::connectToService(
        service, plugins::ServiceLookup::Privileged, nullptr);
    if (!connection) return 0;
    connection->setRemoteInterface(plugins::domainServiceInterface());
    connection->resume();
    pid_t pid = 0;
    // The call is synchronous, so one of the two handlers has run before it returns and capturing
    // the local `pid` by reference is sound. An empty reply, a missing key, a value that is not an
    // integer or an error all leave it at 0.
    connection->sendSynchronousMessage(
        kQBQueryServiceCapabilitiesSelector, {archive::Object(archive::ObjectDictionary{})},
        [&](archive::ObjectArray reply) {
          const auto* d = reply.empty() ? nullptr : reply.front().asDictionary();
          const auto* value = d != nullptr ? d->find("service_pid") : nullptr;
          if (value != nullptr && value->asInteger() != nullptr) {
            pid = static_cast<pid_t>(value->asInteger()->asSigned());
          }
        },
        [](const JXError&) {});
    connection->invalidate();
    return pid;
  }

  static void stopService(const char* service) {
    const pid_t pid = servicePid(service);
    // Zero must not reach `kill`, where it would signal the test's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Not our child: gone once /proc no longer shows it running.
    for (int i = 0; i < 200; ++i) {
      // The file is looked at up to 200 times, 10 ms apart, so the wait ends after about two
      // seconds even if the process is still listed.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return;
      // The program name stands in parentheses and may itself hold spaces or a closing one, so the
      // last is searched for. The state letter is two places on: in "123 (a b) Z 1" the
      // parenthesis is at 8 and the Z at 10. A zombie counts as gone.
      const auto close = line.rfind(')');
      if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  qb::testing::TempRoot root_{"qbh"};
  // Stays -1 until the fork. TearDown signals only a positive value, because `kill` with -1 would
  // address every process it may signal.
  pid_t agent_ = -1;
};

}  // namespace qb::tools::testing
