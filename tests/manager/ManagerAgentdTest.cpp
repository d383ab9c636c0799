// The queries and the write-back of user data against the real agent on a temporary root.
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/AgentRoutines.h"
#include "manager/AgentForTests.h"
#include "agent/StoreCommands.h"
#include "manager/ManagerFixtures.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/TempRoot.h"

namespace qb::manager::testing {
namespace {

// quorbis-agentd --root <root> --foreground, on a short root that the agent's socket path fits.
class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has its own root and agent, so ports cached by an earlier test must be dropped
    // before anything talks to the new agent.
    agent::resetAgentPortCachesForTesting();

    // A fatal failure inside the helper only returns from the helper. The macro makes SetUp return
    // as well, and the test body is then skipped.
    ASSERT_NO_FATAL_FAILURE(qb::testing::startAgentForTests(root_, pid_));
  }
  void TearDown() override {
    qb::testing::stopAgentForTests(pid_);
    agent::resetAgentPortCachesForTesting();
  }

  // Stores a profile under its owner, where a null user means the device and kQBComputerLevel then
  // serves as both name and GUID. The ASSERT only leaves this function, so after a failed insert
  // the calling test runs on.
  static void insert(const std::shared_ptr<QBProfile>& profile, const QBUserRecord* user) {
    const std::string name = user != nullptr ? user->shortName() : std::string(kQBComputerLevel);
    const std::string guid =
        user != nullptr ? *user->generatedUID() : std::string(kQBComputerLevel);
    // The owner is written into the profile object itself as well as passed to the insert, so the
    // caller's shared profile is changed.
    profile->setAssignedUserName(name);
    profile->setAssignedUserGUID(guid);
    ASSERT_EQ(MIG_InsertProfile(profile.get(), name, guid), std::nullopt);
  }

  // Built before SetUp runs and destroyed after TearDown, so the directory outlasts the agent
  // running on it.
  qb::testing::TempRoot root_{"qbm"};
  pid_t pid_ = -1;
  std::shared_ptr<QBProfileManager> manager_ = QBProfileManager::sharedProfileManager();
  const QBUserRecord alice_{"alice", 501};
  const QBUserRecord bob_{"bob", 502};
};

TEST_F(RealAgent, QueriesSeparateTheDeviceAndEachUser) {
  EXPECT_FALSE(manager_->profilesAreInstalled());
  // An empty store gives nullopt, not an empty set.
  EXPECT_EQ(manager_->allProfiles(), std::nullopt);

  insert(makeProfile("com.example.device", "D1"), nullptr);
  insert(makeProfile("com.example.a1", "A1"), &alice_);
  insert(makeProfile("com.example.a2", "A2"), &alice_);
  insert(makeProfile("com.example.b1", "B1"), &bob_);

  const auto device = manager_->profilesForUserRecord(nullptr);
  ASSERT_TRUE(device);
  EXPECT_EQ(uuidsOf(*device), (std::vector<std::string>{"D1"}));
  EXPECT_EQ((*device)[0]->assignedUserName(), "_computerlevel");

  const auto alice = manager_->profilesForUserRecord(&alice_);
  ASSERT_TRUE(alice);
  // Sorted copy, so that the test does not depend on the order in which the store lists profiles.
  auto aliceUUIDs = uuidsOf(*alice);
  std::sort(aliceUUIDs.begin(), aliceUUIDs.end());
  EXPECT_EQ(aliceUUIDs, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(manager_->profilesForUser(*bob_.generatedUID())->size(), 1u);

  // A user without profiles gets nullopt even though the store holds four for other owners.
  const QBUserRecord carol("carol", 503);
  EXPECT_EQ(manager_->profilesForUserRecord(&carol), std::nullopt);

  const auto all = manager_->allProfiles();
  ASSERT_TRUE(all);
  auto allUUIDs = uuidsOf(*all);
  std::sort(allUUIDs.begin(), allUUIDs.end());
  EXPECT_EQ(allUUIDs, (std::vector<std::string>{"A1", "A2", "B1", "D1"}));
  EXPECT_TRUE(manager_->profilesAreInstalled());
}

TEST_F(RealAgent, FlushWritesTheUserDataTheStoreHandsBack) {
  auto profile = makeProfile("com.example.a1", "A1");
  insert(profile, &alice_);
  profile->setUserData(Value("MDM"), "ManagedSource");
  profile->setUserData(Value(3), "Counter");
  // Copied after the insert and both setters, this is the expected value for both flushes below.
  // The record was stored before the setters ran, so a match shows that the flush carried the
  // data.
  const Dictionary userData = *profile->internalData();

  platform::LogCapture log;
  EXPECT_EQ(manager_->flushProfileUserData(*profile, &alice_), std::nullopt);
  EXPECT_FALSE(log.contains("existing profiles count"));
  EXPECT_EQ(MIG_UserDictionaryForProfile("com.example.a1", *alice_.generatedUID()), userData);
  // Filed under alice only: the device has nothing for that identifier.
  EXPECT_EQ(MIG_UserDictionaryForProfile("com.example.a1", "_computerlevel"), std::nullopt);

  // Not stored for the device: the count is logged and the write still goes out.
  log.clear();
  const auto result = manager_->flushProfileUserData(*profile, nullptr);
  EXPECT_TRUE(log.contains("QBProfileManager.flushProfileUserData existing profiles count = 0"));
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(MIG_UserDictionaryForProfile("com.example.a1", "_computerlevel"), userData);
}

TEST_F(RealAgent, AnOrdinaryCallerSeesItsOwnProfiles) {
  // Shares its uid with the child process below, which makes N1 the caller's own profile.
  const QBUserRecord nobody("nobody", qb::testing::kUnprivilegedUid);
  insert(makeProfile("com.example.device", "D1"), nullptr);
  insert(makeProfile("com.example.a1", "A1"), &alice_);
  insert(makeProfile("com.example.n1", "N1"), &nobody);
  // Expectations failing in the child would not reach this process's test result, so the child
  // returns one text line per failed check.
  const std::string failures = qb::testing::runInChild(
      [&] {
        // The inserts above may have filled the caches the child inherits; clearing them makes it
        // look up the agent under its own uid.
        agent::resetAgentPortCachesForTesting();
        const auto manager = QBProfileManager::sharedProfileManager();
        std::string out;
        const auto own = manager->profilesForUserRecord(&nobody);
        if (!own || uuidsOf(*own) != std::vector<std::string>{"N1"}) out += "own profiles\n";
        const auto all = manager->allProfiles();
        if (!all) return out + "no profiles at all\n";
        // Only A1 is ruled out. Whether the device's D1 is listed is left open.
        for (const auto& profile : *all) {
          if (profile->profileUUID() == "A1") out += "another user's profile was listed\n";
        }
        if (!manager->profilesAreInstalled()) out += "profilesAreInstalled\n";
        return out;
      },
      qb::testing::kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace qb::manager::testing
