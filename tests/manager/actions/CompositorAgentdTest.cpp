// The compositor wait against the real agent: a recomposition request is answered by the agent's
// notifications, and the waiting caller, on one thread, sees them and stops waiting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ActionsFixtures.h"
#include "agent/AgentRoutines.h"
#include "manager/AgentForTests.h"
#include "agent/StoreCommands.h"
#include "manager/actions/CompositorWatcher.h"
#include "support/TempRoot.h"

namespace qb::manager::actions::testing {
namespace {

class CompositorAgentdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::resetAgentPortCachesForTesting();
    bus_ = std::make_unique<qb::testing::PrivateSystemBus>(root_);
    ASSERT_TRUE(bus_->running()) << bus_->error();
    bus_->exportAddress();

    ASSERT_NO_FATAL_FAILURE(qb::testing::startAgentForTests(root_, pid_));
  }
  void TearDown() override {
    qb::testing::stopAgentForTests(pid_);
    bus_.reset();
    agent::resetAgentPortCachesForTesting();
  }

  qb::testing::TempRoot root_{"qba"};
  std::unique_ptr<qb::testing::PrivateSystemBus> bus_;
  pid_t pid_ = -1;
};

TEST_F(CompositorAgentdTest, TheAgentsRecompositionEndsTheWait) {
  auto profile = makeProfile("R-1", {payload("com.example.setting")});
  // A device change by the super-user: the agent reports the requesting uid 0, which is what a
  // watcher without a uid list waits for.
  auto watcher = QBCompositorWatcher::initForProfile(profile.get());
  MIG_ProfileRecompositeZEVForUser("_computerlevel", static_cast<std::int32_t>(::geteuid()), "R-1",
                                   nullptr, false, nullptr);
  EXPECT_TRUE(waitForCompositor(watcher.get()));

  // A watcher for another profile is not finished by it.
  auto other = makeProfile("R-2", {payload("com.example.setting")});
  auto otherWatcher = QBCompositorWatcher::initForProfile(other.get());
  MIG_ProfileRecompositeZEVForUser("_computerlevel", static_cast<std::int32_t>(::geteuid()), "R-1",
                                   nullptr, false, nullptr);
  EXPECT_FALSE(waitForCompositor(otherWatcher.get()));
}

}  // namespace
}  // namespace qb::manager::actions::testing
