// A plug-in service behind a socket that a service manager holds: the manager starts it on the
// host's first connection, and it serves that socket as one the host started would serve its own.
// So a caller that may not start plug-ins (an ordinary user) still reaches it.
#include <quorbis/foundation/JXErrorCodes.h>

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "ToolsHostFixture.h"
#include "support/ChildProcess.h"
#include "support/SocketActivation.h"

namespace qb::tools::testing {
namespace {

using PluginSocketActivation = ToolsHost;

TEST_F(PluginSocketActivation, AnOrdinaryUsersRemovalReachesThePluginTheManagerStarts) {
  if (!qb::testing::SocketActivatedProcess::launcherAvailable()) {
    GTEST_SKIP() << "systemd-socket-activate is missing (package systemd)";
  }
  // What the plug-in's service unit gives it: its descriptor's program and arguments, and the
  // environment the host starts it with.
  qb::testing::SocketActivatedProcess plugin(
      root_ / "run/quorbis/system" / kPreferencesService,
      {QUORBIS_PREFERENCES_PLUGIN, "--exit-when-idle", "30"},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QUORBIS_ROOT=" + root_.string(),
       std::string("QUORBIS_SERVICE_NAME=") + kPreferencesService,
       "QUORBIS_SERVICE_NAMESPACE=system"});
  ASSERT_TRUE(plugin.start());

  const std::string failures = qb::testing::runInChild([]() -> std::string {
    const ToolsInterface& tools = LoadZEVToolsInterface();
    if (!tools.loaded()) return "module not loaded";
    if (::setgid(qb::testing::kUnprivilegedUid) != 0 ||
        ::setuid(qb::testing::kUnprivilegedUid) != 0) {
      return "cannot become nobody";
    }
    auto profile = makeProfile(
        "com.example.user",
        Array{payload(kPreferencesService, "PREFS-A", {{"PayloadContent", Dictionary{}}})});
    std::optional<JXError> error;
    if (!tools.callPlugInsToRemovePayloadsWithUUIDs({"PREFS-A"}, profile, "_computerlevel", nullptr,
                                                    &error)) {
      std::ostringstream out;
      out << "removal failed: " << (error ? error->localizedDescription() : "no error");
      if (error && error->underlyingError()) {
        out << " <- " << error->underlyingError()->localizedDescription();
      }
      return out.str();
    }
    return "";
  });
  EXPECT_EQ(failures, "");
  // The plug-in that answered is the one the manager started, in the launcher's place.
  EXPECT_EQ(servicePid(kPreferencesService), plugin.pid());
}

}  // namespace
}  // namespace qb::tools::testing
