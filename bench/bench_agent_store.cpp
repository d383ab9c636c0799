// The agent's store: listing the 10 records of one user should cost what the listing returns, not
// what the store holds. BM_ListOneUser runs the whole store command (request bytes in, reply
// dictionary out) on stores of 10 and of 10,000 records; compare the two in one run. The insert
// benchmarks show what a durable commit costs next to one that is not synced.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/PlistCodec.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agentd/ServerCaller.h"
#include "agentd/Store.h"
#include "agentd/StoreCommands.h"
#include "platform/log/SystemLog.h"

namespace {

using namespace qb;  // NOLINT: a benchmark
using plist::Array;
using plist::Dictionary;
using plist::Value;

// Builds profile stores in temporary folders and times listing and inserting through them. The
// listing benchmarks share stores that are filled once per size and kept until the program ends,
// while the insert benchmark opens an empty store on each call. Users and records are numbered,
// and their GUIDs and identifiers are computed from those numbers, so a query can name a record
// without having kept it.
const agentd::Caller kRoot{1, 0, 0, ""};

// Pads the number to twelve digits, so user 7 gets BE4C0000-0000-0000-0000-000000000007. Inserting
// and listing both call this, which is what makes them agree on the user.
std::string guidOf(int user) {
  char text[64];
  std::snprintf(text, sizeof(text), "BE4C0000-0000-0000-0000-%012d", user);
  return text;
}

// The identifier holds both numbers, so user 0 and n 3 give com.example.bench.0.3 and no two pairs
// share one. The 200-character setting gives each record some bulk.
Dictionary profileFor(int user, int n) {
  const std::string id = "com.example.bench." + std::to_string(user) + "." + std::to_string(n);
  Dictionary payload{{"PayloadType", "com.example.settings"},
                     {"PayloadUUID", id + ".payload"},
                     {"PayloadIdentifier", id + ".payload"},
                     {"Setting", std::string(200, 's')}};
  return Dictionary{{"PayloadIdentifier", id},
                    {"PayloadUUID", "UUID-" + id},
                    {"PayloadType", "Configuration"},
                    {"PayloadDisplayName", "Benchmark profile"},
                    {"PayloadContent", Array{Value(std::move(payload))}},
                    {"internalData", Dictionary{{"_installedPayloadUUIDs", Array{id}}}}};
}

struct Fixture {
  std::filesystem::path folder;
  std::unique_ptr<agentd::Stores> stores;
  ~Fixture() { std::filesystem::remove_all(folder); }
};

// The process id keeps runs at the same time apart. Removing the folder first makes sure that
// records left under the same name are not counted in.
std::filesystem::path freshFolder(const std::string& tag) {
  auto folder = std::filesystem::temp_directory_path() /
                ("qb-bench-store-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A store of `records` records, 10 per user; user 0 is the one that is listed.
Fixture& storeOf(int records) {
  // The library calls a benchmark function more than once while it settles on an iteration count;
  // the static map keeps the 10,000 inserts from being repeated each time.
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& slot = made[records];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    slot->folder = freshFolder(std::to_string(records));
    // Filling the store is not measured, so it goes without syncing.
    slot->stores = std::move(*agentd::Stores::open(slot->folder.string(), {.durable = false}));
    for (int i = 0; i < records; ++i) {
      // There are records / 10 users, so records must be at least 10 or this divides by zero. With
      // 10,000 records there are 1,000 users, and record 2003 becomes number 2 of user 3.
      const int user = i % (records / 10);
      (void)slot->stores->profiles().insert(profileFor(user, i / (records / 10)), "user",
                                            guidOf(user));
    }
  }
  return *slot;
}

void BM_ListOneUser(benchmark::State& state) {
  platform::LogCapture quiet;
  Fixture& fixture = storeOf(static_cast<int>(state.range(0)));
  const auto request = *plist::writeBinary(Value(Dictionary{{"userguid", guidOf(0)}}));
  // One run before timing supplies the "returned" counter, which shows whether both store sizes
  // list the same number of records.
  const agentd::StoreCommandReply once =
      agentd::runStoreCommand(*fixture.stores, kRoot, agentd::kCommandRecordsForUser, 0, request);
  state.counters["returned"] = static_cast<double>(once.reply.getArray("profilesarray")->size());
  for (auto _ : state) {
    agentd::StoreCommandReply reply =
        agentd::runStoreCommand(*fixture.stores, kRoot, agentd::kCommandRecordsForUser, 0, request);
    // Encoding the reply is part of answering the command, so it stays inside the timed loop.
    auto bytes = plist::writeBinary(Value(std::move(reply.reply)));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListOneUser)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ListOneIdentifier(benchmark::State& state) {
  platform::LogCapture quiet;
  Fixture& fixture = storeOf(static_cast<int>(state.range(0)));
  // User 0 has records 0 to 9 in either store, so number 3 exists at both sizes.
  const std::string identifier = *profileFor(0, 3).getString("PayloadIdentifier");
  for (auto _ : state) {
    auto records = fixture.stores->profiles().recordsWithIdentifier(identifier, std::nullopt);
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_ListOneIdentifier)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Insert(benchmark::State& state) {
  platform::LogCapture quiet;
  const bool durable = state.range(0) != 0;
  Fixture fixture;
  fixture.folder = freshFolder(durable ? "durable" : "unsynced");
  fixture.stores = std::move(*agentd::Stores::open(fixture.folder.string(), {.durable = durable}));
  int n = 0;
  for (auto _ : state) {
    // The growing n gives each insert a new identifier, so no iteration repeats an earlier record.
    auto done = fixture.stores->profiles().insert(profileFor(1, n++), "user", guidOf(1));
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_Insert)->ArgName("durable")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
