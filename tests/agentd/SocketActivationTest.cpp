// The agent as a service manager starts it: the manager made the endpoint's socket and starts the
// agent on the first connection to it; the agent serves that socket and leaves its file to the
// manager when it stops.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AgentdHarness.h"
#include "agent/AgentProtocol.h"
#include "agentd/ServerMain.h"
#include "agentd/StoreCommands.h"
#include "support/SocketActivation.h"

namespace qb::agentd {
namespace {

using namespace testing;  // NOLINT: the harness

TEST(AgentSocketActivation, ServesTheSocketItIsGivenAndLeavesItToTheManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
  if (!qb::testing::SocketActivatedProcess::launcherAvailable()) {
    GTEST_SKIP() << "systemd-socket-activate is missing (package systemd)";
  }
  TempRoot root;
  std::filesystem::create_directories(root.path() / "run/quorbis/system");
  const std::filesystem::path socket =
      root.path() / "run/quorbis/system" / agent::kAgentServiceName;
  qb::testing::SocketActivatedProcess agent(
      socket, {QUORBIS_AGENTD_PATH, "--root", root.string(), "--foreground"});
  ASSERT_TRUE(agent.start());

  // The library's lookup is the first connection: the agent starts on it and answers.
  useRoot(root.path());
  const std::uint32_t port = agentPort();
  ASSERT_NE(port, 0u);
  const std::string guid = "A11CE000-0000-0000-0000-0000000000AC";
  StoreAnswer inserted =
      storeCommand(port, kCommandInsert, 0,
                   {{"profile", makeProfile("com.example.activated", "ACT1")}, {"userguid", guid}});
  ASSERT_EQ(inserted.transport, 0);
  EXPECT_EQ(inserted.status, 0);
  StoreAnswer listed = storeCommand(port, kCommandRecordsForUser, 0, {{"userguid", guid}});
  ASSERT_EQ(listed.transport, 0);
  EXPECT_EQ(profilesOf(listed).size(), 1u);

  EXPECT_EQ(agent.stop(SIGTERM), kExitClean);
  struct stat st;
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << "the agent removed the manager's socket";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

}  // namespace
}  // namespace qb::agentd
