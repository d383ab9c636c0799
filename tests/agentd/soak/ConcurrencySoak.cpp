// 32 clients, each with 500 mixed store commands against one agent: no error, and the final store
// equals what each client's own model says. Each client owns its records and a profile whose
// user dictionary it rewrites and reads back (a lost or mixed-up update shows there); all of them
// also rewrite the user dictionary of one shared profile.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AgentdHarness.h"
#include "agentd/StoreCommands.h"
#include "soak/SoakScale.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace testing;  // NOLINT: the harness

// Drives one agent process with many client threads at once and holds its answers against a model
// that each client keeps in memory. A thread runs runClient, which draws commands from a seeded
// generator, sends them through storeCommand and changes its model only after an acknowledged
// answer. Records and user GUIDs are not shared between clients, so the threads need no lock: they
// share the port and write to separate slots of the results vector. After the join the test
// compares the final store with each model, and the shared dictionary with the set of acknowledged
// marks.
constexpr std::string_view kSharedIdentifier = "com.example.shared";
constexpr std::string_view kSharedGuid = "5A4ED000-0000-0000-0000-000000000000";

// Pads the number to twelve digits to get the 8-4-4-4-12 shape of a GUID: client 7 gives
// C11E0000-0000-0000-0000-000000000007. The test calls it again after the join to list the same
// user's records.
std::string guidOf(int client) {
  char text[64];
  std::snprintf(text, sizeof(text), "C11E0000-0000-0000-0000-%012d", client);
  return text;
}

// What a thread hands back. Failures are counted here instead of asserted in the worker, and the
// main thread reports them once it has joined.
struct ClientResult {
  int errors = 0;
  std::string firstError;
  std::vector<std::string> model;  // UUIDs in insertion order
  std::set<std::string> sharedWrites;
};

ClientResult runClient(std::uint32_t port, int client, int commands) {
  ClientResult result;
  // The seed depends on the client number alone (client 2 gets 15839), so the choices repeat from
  // run to run while the interleaving of the threads does not.
  std::mt19937 random(static_cast<unsigned>(client) * 7919u + 1u);
  const std::string guid = guidOf(client);
  const std::string own = "com.example.client" + std::to_string(client);
  // Counts up even when an insert fails, so no UUID is sent twice.
  int serial = 0;
  // Changes with every write, so a stale dictionary read back differs from the one just written.
  int counter = 0;
  auto fail = [&](const std::string& what) {
    if (result.errors++ == 0) result.firstError = what;
  };
  auto check = [&](const StoreAnswer& a, const char* what) {
    if (a.transport != 0 || a.status != 0) {
      fail(std::string(what) + ": transport " + std::to_string(a.transport) + ", status " +
           std::to_string(a.status));
      return false;
    }
    return true;
  };

  for (int i = 0; i < commands; ++i) {
    // Insert owns two of the seven equally likely values, so the model tends to grow: of 500
    // commands about 143 insert and 71 delete.
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
      case 0:
      case 1: {  // insert
        const std::string uuid = guid + "-" + std::to_string(serial++);
        if (check(storeCommand(port, kCommandInsert, 0,
                               {{"profile", makeProfile(own, uuid)}, {"userguid", guid}}),
                  "insert")) {
          result.model.push_back(uuid);
        }
        break;
      }
      case 2: {  // delete one of its own
        // Leaves the switch and uses up the step. Without this, size() - 1 would wrap round to a
        // huge index.
        if (result.model.empty()) break;
        const std::size_t at =
            std::uniform_int_distribution<std::size_t>(0, result.model.size() - 1)(random);
        Dictionary key{{"PayloadIdentifier", own},
                       {"PayloadUUID", result.model[at]},
                       {"assignedUserGUID", guid}};
        if (check(storeCommand(port, kCommandDeleteRecords, 0, {{"profilesarray", Array{key}}}),
                  "delete")) {
          // Erasing in place keeps the order of the rest, which the listing comparison relies on.
          result.model.erase(result.model.begin() + static_cast<long>(at));
        }
        break;
      }
      case 3: {  // list its own and compare with the model
        StoreAnswer a = storeCommand(port, kCommandRecordsForUser, 0, {{"userguid", guid}});
        if (!check(a, "list")) break;
        std::vector<std::string> seen;
        for (const Value& v : profilesOf(a)) {
          seen.push_back(*v.asDictionary()->getString("PayloadUUID"));
        }
        // The comparison is sensitive to order: the agent must list records in the order they were
        // inserted.
        if (seen != result.model) fail("listing differs from the model");
        break;
      }
      case 4: {  // rewrite its own user dictionary, read it back
        // The client number tells another client's dictionary from this one when both counters
        // happen to be equal.
        const Dictionary written{{"counter", ++counter}, {"client", client}};
        if (!check(storeCommand(
                       port, kCommandSetUserDictionary, 0,
                       {{"userdict", written}, {"profileidentifier", own}, {"userguid", guid}}),
                   "set user data")) {
          break;
        }
        StoreAnswer a = storeCommand(port, kCommandUserDictionary, 0,
                                     {{"profileidentifier", own}, {"userguid", guid}});
        if (!check(a, "read user data")) break;
        const Dictionary* read = a.reply.getDictionary("userdict");
        if (read == nullptr || *read != written) fail("user data lost or mixed up");
        break;
      }
      case 5: {  // the shared profile's user dictionary
        // Client and step make each mark unique, for example 3:17.
        const std::string mark = std::to_string(client) + ":" + std::to_string(i);
        if (check(storeCommand(port, kCommandSetUserDictionary, 0,
                               {{"userdict", Dictionary{{"mark", mark}}},
                                {"profileidentifier", std::string(kSharedIdentifier)},
                                {"userguid", std::string(kSharedGuid)}}),
                  "set shared user data")) {
          result.sharedWrites.insert(mark);
        }
        break;
      }
      default: {  // identifier listing
        StoreAnswer a = storeCommand(port, kCommandRecordsWithIdentifier, 0,
                                     {{"profileidentifier", own}, {"userguid", guid}});
        // All of this client's records carry the same identifier, so the count must equal the
        // model's size.
        if (check(a, "identifier listing") && profilesOf(a).size() != result.model.size()) {
          fail("identifier listing differs from the model");
        }
        break;
      }
    }
  }
  return result;
}

TEST(ConcurrencySoak, ClientsMixingStoreCommandsLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as the super-user";
  const int clients = 32;
  const int commands = soakScaled(500);
  TempRoot root;
  AgentProcess agent(root.path());
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitUntilServing());
  useRoot(root.path());
  const std::uint32_t port = agentPort();
  ASSERT_NE(port, 0u);

  // Sized before the threads start, so each writes to its own element and nothing is reallocated
  // under them.
  std::vector<ClientResult> results(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop goes on changing it; the other locals outlive the
    // join.
    threads.emplace_back([&, c] { results[c] = runClient(port, c, commands); });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> sharedWrites;
  for (int c = 0; c < clients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    EXPECT_EQ(results[c].errors, 0) << results[c].firstError;
    StoreAnswer a = storeCommand(port, kCommandRecordsForUser, 0, {{"userguid", guidOf(c)}});
    std::vector<std::string> seen;
    for (const Value& v : profilesOf(a)) {
      seen.push_back(*v.asDictionary()->getString("PayloadUUID"));
    }
    EXPECT_EQ(seen, results[c].model);
    sharedWrites.insert(results[c].sharedWrites.begin(), results[c].sharedWrites.end());
  }
  StoreAnswer shared = storeCommand(port, kCommandUserDictionary, 0,
                                    {{"profileidentifier", std::string(kSharedIdentifier)},
                                     {"userguid", std::string(kSharedGuid)}});
  if (!sharedWrites.empty()) {
    const Dictionary* last = shared.reply.getDictionary("userdict");
    ASSERT_NE(last, nullptr);
    // The clients cannot know whose write came last, so any acknowledged mark is accepted.
    EXPECT_TRUE(sharedWrites.count(*last->getString("mark"))) << "a value nobody wrote";
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace qb::agentd
