// Install and remove traffic with the agent killed (SIGKILL) at random moments, round after round.
// After every kill the database passes its integrity check, every acknowledged insert that was
// not deleted is there, no acknowledged deletion came back, and every record present is exactly
// a profile that was sent: nothing half-written is ever visible.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "AgentdHarness.h"
#include "agentd/Store.h"
#include "agentd/StoreCommands.h"
#include "platform/sqlite/Sqlite.h"
#include "soak/SoakScale.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing;  // NOLINT: the harness

// Starts a fresh agent per round on the same root, sends it inserts and deletions from the main
// thread and lets a second thread kill it after 0 to 50 ms. The map of sent profiles outlives the
// rounds, and the listing at the start of a round settles what the previous kill left open. A
// round goes: start, compare the survivors, send traffic, join the killer, wait for the process,
// check the database file. The last pass only compares and then stops the agent with SIGTERM.
constexpr std::string_view kGuid = "C0FFEE00-0000-0000-0000-000000000001";

// MaybePresent stands for a command that was sent but not acknowledged: the kill may have come
// before or after the commit, so both outcomes are allowed.
enum class State { Present, Deleted, MaybePresent };

struct Sent {
  Dictionary profile;
  State state;
};

// Returns SQLite's answer, the word ok for a sound file, or the reason it could not be asked. One
// comparison with ok therefore also shows the cause of a failure.
std::string integrityOf(const std::filesystem::path& file) {
  // With create off, a missing file is an error; otherwise a new empty database would pass the
  // check.
  auto db = platform::sqlite::Database::open(file.string(), {.create = false});
  if (!db) return "cannot open: " + db.error().message();
  auto answer = db->queryText("PRAGMA integrity_check");
  if (!answer) return "check failed: " + answer.error().message();
  return *answer;
}

// The stored record without the fields the store adds.
Dictionary withoutStoreFields(Dictionary record) {
  record.erase("installationDate");
  record.erase("assignedUserGUID");
  record.erase("assignedUserName");
  return record;
}

TEST(KillLoopSoak, AcknowledgedWritesSurviveSigkill) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
  const int rounds = soakScaled(200);
  TempRoot root;
  std::mt19937 random(20240611);
  std::map<std::string, Sent> sent;  // by UUID
  int serial = 0;
  int acknowledged = 0;
  int uncertain = 0;

  // Runs one pass more than there are kills, so the last kill is examined too: 200 rounds mean 201
  // starts.
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentProcess agent(root.path());
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitUntilServing());
    useRoot(root.path());
    const std::uint32_t port = agentPort();
    ASSERT_NE(port, 0u);

    // What survived the previous kill.
    StoreAnswer all = storeCommand(port, kCommandAllRecords, 0, {{"wantcomputerprofiles", true}});
    ASSERT_EQ(all.transport, 0);
    ASSERT_EQ(all.status, 0);
    std::map<std::string, Dictionary> present;
    for (const Value& v : profilesOf(all)) {
      const Dictionary& record = *v.asDictionary();
      const std::string uuid = *record.getString("PayloadUUID");
      // Must come before sent[uuid] below, which would add an empty entry for an unknown UUID.
      ASSERT_TRUE(sent.count(uuid)) << "a record nobody sent: " << uuid;
      ASSERT_EQ(withoutStoreFields(record), sent[uuid].profile) << "record " << uuid << " differs";
      ASSERT_TRUE(present.emplace(uuid, record).second) << "record " << uuid << " twice";
    }
    for (auto& [uuid, item] : sent) {
      if (item.state == State::Present) {
        ASSERT_TRUE(present.count(uuid)) << "acknowledged insert lost: " << uuid;
      } else if (item.state == State::Deleted) {
        ASSERT_FALSE(present.count(uuid)) << "acknowledged deletion undone: " << uuid;
      } else {
        // The store's answer is binding from here on: a cut-off insert that is found now must also
        // survive the later kills.
        item.state = present.count(uuid) ? State::Present : State::Deleted;
      }
    }
    if (round == rounds) {
      EXPECT_EQ(agent.stop(SIGTERM), 0);
      break;
    }

    // Traffic until the agent dies under it.
    const int killAfterMs = std::uniform_int_distribution<int>(0, 50)(random);
    std::thread killer([&agent, killAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
      ::kill(agent.pid(), SIGKILL);
    });
    for (;;) {
      std::vector<std::string> live;
      for (const auto& [uuid, item] : sent) {
        if (item.state == State::Present) live.push_back(uuid);
      }
      // Deletes about one time in three when there is something to delete, so the store keeps
      // growing.
      const bool remove = !live.empty() && std::uniform_int_distribution<int>(0, 2)(random) == 0;
      StoreAnswer answer;
      std::string uuid;
      if (remove) {
        uuid = live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random)];
        Dictionary key = sent[uuid].profile;
        key.set("assignedUserGUID", std::string(kGuid));
        // Set before the command goes out, so a kill at any point during it leaves the entry open.
        // Only an acknowledgement closes it.
        sent[uuid].state = State::MaybePresent;
        answer = storeCommand(port, kCommandDeleteRecords, 0, {{"profilesarray", Array{key}}});
        if (answer.transport == 0 && answer.status == 0) sent[uuid].state = State::Deleted;
      } else {
        uuid = "U-" + std::to_string(serial++);
        // Sizes from a few bytes to several pages, so that writes span pages.
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 20000)(random);
        Dictionary profile = makeProfile("com.example.kill." + uuid, uuid, std::string(size, 'k'));
        sent[uuid] = {profile, State::MaybePresent};
        answer = storeCommand(port, kCommandInsert, 0,
                              {{"profile", profile}, {"userguid", std::string(kGuid)}});
        if (answer.transport == 0 && answer.status == 0) sent[uuid].state = State::Present;
      }
      // A failed exchange is taken as the kill and ends the traffic. The profile concerned stays
      // MaybePresent for the next round.
      if (answer.transport != 0) {
        ++uncertain;
        break;
      }
      ASSERT_EQ(answer.status, 0);
      ++acknowledged;
    }
    // Joined before the wait, so the signal has been sent by the time the test waits for the
    // process to end.
    killer.join();
    agent.wait();
    ASSERT_EQ(integrityOf(root.storeFolder() / std::string(Stores::kProfilesFile)), "ok");
  }
  std::printf("[ stats    ] %d rounds, %d acknowledged commands, %d cut off by the kill\n", rounds,
              acknowledged, uncertain);
}

}  // namespace
}  // namespace qb::agentd
