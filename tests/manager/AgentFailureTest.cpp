// Every caller that changes the store, against a store that fails it: no agent at all, an agent
// that dies in the middle of a command (and answers nothing from then on), and an agent that
// answers a command with an error status. Whatever fails, the caller hears of it; nothing that
// depends on the failed step runs.
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "agent/StoreCommands.h"
// GCC 12 takes a Value moved into a dictionary inside the fixture for one read uninitialised
// once it inlines the fixture here; the code is the one the other suites compile cleanly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "manager/InstallFixtures.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "manager/ManagerFixtures.h"

namespace qb::manager::testing {
namespace {

using qb::agent::kCommandAllRecords;
using qb::agent::kCommandDeleteRecords;
using qb::agent::kCommandInsert;
using qb::agent::kCommandRecordsForUser;
using qb::agent::kCommandRecordsWithIdentifier;
using qb::agent::kCommandSetUserDictionary;

constexpr std::int32_t kStoreFailure = -36;
constexpr std::string_view kIdentifier = "com.example.failing";

enum class Failing { Dies, Status };

const char* nameOf(Failing how) { return how == Failing::Dies ? "dies" : "answers -36"; }

std::int64_t codeOf(Failing how) {
  return how == Failing::Dies ? agent::kReplyPeerGone : kStoreFailure;
}

std::shared_ptr<QBProfile> failingProfile(std::string_view uuid) {
  const std::string u(uuid);
  return profileWith(kIdentifier, u, {payload("com.example.a", u + "-A")});
}

std::string describe(const std::optional<JXError>& error) {
  return error ? error->domain() + " " + std::to_string(error->code()) : "none";
}

class AgentFailureTest : public ScriptedStore {
 protected:
  /// A store that holds one device profile with the test's identifier (so that an installation
  /// replaces it) and answers every command, except that command `failing` fails as `how` says:
  /// with the status, or with the agent gone for good.
  void startFailingAt(std::int32_t failing, Failing how) {
    auto dead = std::make_shared<std::atomic<bool>>(false);
    Dictionary listing;
    listing.set("profilesarray", Value(Array{storeRecord(kIdentifier, "OLD", kQBComputerLevel)}));
    startAgentThatMayLeave([failing, how, dead, listing](std::int32_t command, const Dictionary&)
                               -> std::optional<std::pair<Dictionary, std::int32_t>> {
      if (dead->load()) return std::nullopt;
      const Dictionary reply = agent::isListingCommand(command) ? listing : Dictionary{};
      if (command != failing) return std::pair{reply, 0};
      if (how == Failing::Status) return std::pair{reply, kStoreFailure};
      dead->store(true);
      return std::nullopt;
    });
  }

  void stopTheAgent() {
    agent_.reset();
    agent::resetAgentPortCachesForTesting();
  }

  std::vector<std::int32_t> commandsSent() const {
    std::vector<std::int32_t> out;
    for (const auto& [command, request] : storeRequests()) out.push_back(command);
    return out;
  }
  bool sent(std::int32_t command) const {
    const auto commands = commandsSent();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
};

TEST_F(AgentFailureTest, AnInstallationThatCannotListOrInsertFailsBeforeAnyPlugInRuns) {
  // Each step before the plug-ins apply the profile: the listings of what is installed with its
  // identifier, the insertion. (Earlier entries are deleted only after success.)
  for (std::int32_t command : {kCommandRecordsWithIdentifier, kCommandInsert}) {
    for (Failing how : {Failing::Dies, Failing::Status}) {
      SCOPED_TRACE("command " + std::to_string(command) + ", the agent " + nameOf(how));
      startFailingAt(command, how);
      ScriptedPlugins plugins;
      const auto error = manager_->installProfile(failingProfile("NEW"), nullptr);
      ASSERT_TRUE(error) << "a failed store command passed for success";
      EXPECT_EQ(error->domain(), "QBProfileManager");
      EXPECT_EQ(error->code(), codeOf(how));
      EXPECT_TRUE(plugins.callsOf("install").empty());
      EXPECT_TRUE(plugins.callsOf("remove").empty());
      // Nothing is inserted after a step that failed before the insertion.
      if (command != kCommandInsert) {
        EXPECT_FALSE(sent(kCommandInsert));
      }
      // The user's other profiles are never read.
      EXPECT_FALSE(sent(kCommandRecordsForUser));
      EXPECT_FALSE(sent(kCommandAllRecords));
    }
  }
}

TEST_F(AgentFailureTest, AnInstallationWhoseUserDataIsNotKeptFailsAndIsBackedOut) {
  for (Failing how : {Failing::Dies, Failing::Status}) {
    SCOPED_TRACE(std::string("the agent ") + nameOf(how));
    startFailingAt(kCommandSetUserDictionary, how);
    ScriptedPlugins plugins;
    auto profile = failingProfile("NEW");
    const auto error = manager_->installProfile(profile, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), codeOf(how));
    EXPECT_EQ(plugins.callsOf("install").size(), 1u);
    EXPECT_TRUE(profile->userDataForKey("_installFailed").has_value());
    // The back-out reverts the payloads first, whether or not the agent is still there to take
    // the entry out afterwards (a dead one leaves it unfinished, for the next caller to back out).
    const bool backedOut =
        !plugins.callsOf("remove").empty() && plugins.callsOf("remove").back().profileUUID == "NEW";
    EXPECT_TRUE(backedOut);
  }
}

TEST_F(AgentFailureTest, WithoutAnAgentNothingIsInstalledRemovedOrFlushed) {
  stopTheAgent();
  ScriptedPlugins plugins;
  auto profile = failingProfile("NEW");
  profile->setUserData(Value(true), "Flag");
  const std::optional<JXError> errors[] = {
      manager_->installProfile(profile, nullptr),
      manager_->uninstallProfile(profile, nullptr, std::nullopt),
      manager_->uninstallProfileByIdentifier(kIdentifier, nullptr, std::nullopt),
      manager_->uninstallProfileCore(profile, nullptr),
      manager_->flushProfileUserData(*profile, nullptr),
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(describe(error));
    ASSERT_TRUE(error) << "a missing agent passed for success";
    EXPECT_EQ(error->domain(), "QBProfileManager");
    EXPECT_EQ(error->code(), agent::kAgentUnreachable);
    EXPECT_TRUE(agent::isAgentUnavailable(*error));
  }
  EXPECT_TRUE(plugins.callsOf("install").empty());
  EXPECT_TRUE(plugins.callsOf("remove").empty());
}

TEST_F(AgentFailureTest, ARemovalThatCannotListRevertsNothingAndOneThatCannotDeleteFails) {
  struct Case {
    const char* what;
    std::function<std::optional<JXError>(QBProfileManager&, const std::shared_ptr<QBProfile>&)>
        remove;
  };
  const Case removals[] = {
      {"by object",
       [](QBProfileManager& m, const std::shared_ptr<QBProfile>& p) {
         return m.uninstallProfile(p, nullptr, std::nullopt);
       }},
      {"by identifier",
       [](QBProfileManager& m, const std::shared_ptr<QBProfile>&) {
         return m.uninstallProfileByIdentifier(kIdentifier, nullptr, std::nullopt);
       }},
  };
  for (const Case& removal : removals) {
    for (std::int32_t command : {kCommandRecordsWithIdentifier, kCommandDeleteRecords}) {
      for (Failing how : {Failing::Dies, Failing::Status}) {
        SCOPED_TRACE(std::string(removal.what) + ", command " + std::to_string(command) +
                     ", the agent " + nameOf(how));
        startFailingAt(command, how);
        ScriptedPlugins plugins;
        const auto error = removal.remove(*manager_, failingProfile("OLD"));
        ASSERT_TRUE(error) << "a failed store command passed for success";
        EXPECT_EQ(error->code(), codeOf(how));
        // The plug-ins revert the payloads before the entry goes; a deletion that fails after
        // them leaves the profile listed, to be removed again.
        EXPECT_EQ(plugins.callsOf("remove").empty(), command == kCommandRecordsWithIdentifier);
        if (command == kCommandRecordsWithIdentifier) {
          EXPECT_FALSE(sent(kCommandDeleteRecords));
        }
      }
    }
  }
}

TEST_F(AgentFailureTest, AFlushThatIsNotKeptIsAFailure) {
  for (Failing how : {Failing::Dies, Failing::Status}) {
    SCOPED_TRACE(std::string("the agent ") + nameOf(how));
    startFailingAt(kCommandSetUserDictionary, how);
    auto profile = failingProfile("OLD");
    profile->setUserData(Value(true), "Flag");
    const auto error = manager_->flushProfileUserData(*profile, nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), codeOf(how));
  }
  // The count check failing does not stop the write; the write's outcome is what counts.
  startFailingAt(kCommandRecordsWithIdentifier, Failing::Status);
  auto profile = failingProfile("OLD");
  profile->setUserData(Value(true), "Flag");
  EXPECT_EQ(manager_->flushProfileUserData(*profile, nullptr), std::nullopt);
  EXPECT_TRUE(sent(kCommandSetUserDictionary));
}

}  // namespace
}  // namespace qb::manager::testing
