// The shared manager, its mode, the user GUID of a record, the queries, their trace events and
// the write-back of user data, against a scripted agent.
#include <quorbis/manager/QBProfileManager.h>

#include <gtest/gtest.h>

#include "agent/StoreCommands.h"
#include "manager/ManagerFixtures.h"
#include "platform/log/SystemLog.h"
#include "platform/trace/Trace.h"

namespace qb::manager::testing {
namespace {

using qb::platform::LogCapture;
using qb::platform::TraceCapture;
using qb::platform::TraceEvent;

// Command numbers as the scripted agent receives them. They are compared with the first half of
// each recorded request, so a query that switches to another command fails even if its results
// stay the same.
constexpr std::int32_t kListUser = 5;
constexpr std::int32_t kListAll = 6;
constexpr std::int32_t kWithIdentifier = 2;
constexpr std::int32_t kSetUserDict = 8;

QBUserRecord alice() { return QBUserRecord("alice", 501); }

TEST(QBProfileManagerLifecycle, OneSharedInstanceAndInitIsRefused) {
  const auto shared = QBProfileManager::sharedProfileManager();
  ASSERT_NE(shared, nullptr);
  // The bytes have no effect on which object comes back: the shared instance already exists, and a
  // call with data, with null or without an argument returns the same one. Only initWithData makes
  // a separate manager.
  const plist::Data ignored(qb::testing::bytesOf("authorization"));
  EXPECT_EQ(QBProfileManager::sharedProfileManager(&ignored), shared);
  EXPECT_EQ(QBProfileManager::sharedProfileManager(nullptr), shared);

  const auto own = QBProfileManager::initWithData(&ignored);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, shared);
  // The separate instance answers like the shared one for the case that needs no directory and no
  // agent, which shows that it is usable and not an empty shell.
  EXPECT_EQ(own->guidForUser(nullptr), "_computerlevel");

  LogCapture capture;
  EXPECT_EQ(QBProfileManager::init(), nullptr);
  EXPECT_TRUE(capture.contains("Calling -[QBProfileManager init] is not allowed"));
}

// Starts by expecting the default 0, so whoever changes the mode has to put it back, and the loop
// ends on 0 for that reason. The value with all 64 bits set shows that nothing is cut off or
// reserved.
TEST(QBProfileManagerLifecycle, TheModeIsProcessWideAndKeepsItsValue) {
  EXPECT_EQ(QBProfileManager::getMode(), 0u);
  for (std::uint64_t mode :
       {std::uint64_t{1}, std::uint64_t{0xFFFFFFFFFFFFFFFF}, std::uint64_t{0}}) {
    QBProfileManager::setMode(mode);
    EXPECT_EQ(QBProfileManager::getMode(), mode);
  }
}

// An attribute that is missing and one that is empty are treated differently. Alice has no
// generatedUID entry and gets a GUID derived from her uid, ending in 1F5, which is 501 in
// hexadecimal. Dave has the entry without values and gets nothing. With several values the first
// counts, and a value that is not text gives nothing.
TEST(QBProfileManagerGuid, TheDeviceTheGuidAttributeOrNothing) {
  const auto manager = QBProfileManager::sharedProfileManager();
  const QBUserRecord stored("bob", 502, {{"generatedUID", {plist::Value("AAAA-BBBB")}}, {"x", {}}});
  const QBUserRecord twoValues("carol", 503,
                               {{"generatedUID", {plist::Value("FIRST"), plist::Value("SECOND")}}});
  const QBUserRecord none("dave", 504, {{"generatedUID", {}}});
  const QBUserRecord notText("erin", 505, {{"generatedUID", {plist::Value(7)}}});
  EXPECT_EQ(manager->guidForUser(nullptr), "_computerlevel");
  const QBUserRecord derived = alice();
  EXPECT_EQ(manager->guidForUser(&derived), "51B0D3A4-7C19-8E6F-A2D5-0001000001F5");
  EXPECT_EQ(manager->guidForUser(&stored), "AAAA-BBBB");
  EXPECT_EQ(manager->guidForUser(&twoValues), "FIRST");
  EXPECT_EQ(manager->guidForUser(&none), std::nullopt);
  EXPECT_EQ(manager->guidForUser(&notText), std::nullopt);
}

using QBProfileManagerQueries = ScriptedStore;

TEST_F(QBProfileManagerQueries, AUserListingAsksForThatGuidOnlyWithoutDeviceProfiles) {
  // Both records belong to "G", a GUID that none of the three queries asks for. They are returned
  // all the same, so choosing by user is left to the store and the manager does not filter its
  // reply again.
  startAgentListing(
      {storeRecord("com.example.a", "U1", "G"), storeRecord("com.example.b", "U2", "G")});
  const QBUserRecord user = alice();

  const auto forDevice = manager_->profilesForUserRecord(nullptr);
  const auto forUser = manager_->profilesForUserRecord(&user);
  const auto byGuid = manager_->profilesForUser("SOME-GUID");

  ASSERT_TRUE(forDevice && forUser && byGuid);
  EXPECT_EQ(uuidsOf(*forUser), (std::vector<std::string>{"U1", "U2"}));  // the store's order
  const auto requests = storeRequests();
  ASSERT_EQ(requests.size(), 3u);
  // Listed in the order of the three calls above, since requests are matched by position. The null
  // record turns into the device's GUID but still sends wantcomputerprofiles as false: the device
  // is asked for like any other user.
  const std::string guids[] = {"_computerlevel", *user.generatedUID(), "SOME-GUID"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(guids[i]);
    EXPECT_EQ(requests[i].first, kListUser);
    EXPECT_EQ(requests[i].second,
              (Dictionary{{"userguid", Value(guids[i])}, {"wantcomputerprofiles", Value(false)}}));
  }
}

TEST_F(QBProfileManagerQueries, NoProfilesNoAgentOrABrokenReplyGiveNullNotAnEmptySet) {
  const QBUserRecord user = alice();
  struct Case {
    const char* name;
    std::function<void()> start;
    // Decides both forms of the answer. Without a code the slot stays empty and the core returns
    // an empty set; with one the slot and the core's error both carry it.
    std::optional<std::int64_t> code;  ///< of the error a failed listing gives; none for "none"
  };
  const Case cases[] = {
      {"empty store", [&] { startAgentListing({}); }, std::nullopt},
      {"reply without records",
       [&] {
         startAgent([](std::int32_t, const Dictionary&) { return std::pair{Dictionary{}, 0}; });
       },
       agent::kReplyMalformed},
      {"agent refuses",
       [&] {
         startAgent([](std::int32_t, const Dictionary&) { return std::pair{Dictionary{}, -5}; });
       },
       -5},
      {"agent goes away without answering",
       [&] {
         // The old agent is gone before the new one starts, and the cached ports are dropped with
         // it, so the query reaches the agent that closes the connection and not a port left from
         // the previous row.
         agent_.reset();
         agent::resetAgentPortCachesForTesting();
         agent_ = std::make_unique<qb::testing::FakeAgent>(
             [](const qb::testing::FakeRequest&) { return qb::testing::FakeAnswer::close(); });
       },
       agent::kReplyPeerGone},
      {"no agent",
       [&] {
         agent_.reset();
         agent::resetAgentPortCachesForTesting();
       },
       agent::kAgentUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    // The readers' form: null either way, the reason in the slot only when the listing failed.
    auto expectSlot = [&](const std::optional<JXError>& slot) {
      if (!c.code) {
        EXPECT_EQ(slot, std::nullopt);
        return;
      }
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(slot->domain(), "QBProfileManager");
      EXPECT_EQ(slot->code(), *c.code);
    };
    std::optional<JXError> slot;
    EXPECT_EQ(manager_->profilesForUserRecord(&user, &slot), std::nullopt);
    expectSlot(slot);
    // Cleared between queries so that each one has to fill the slot itself. An error left from the
    // previous call would otherwise pass for this one's.
    slot.reset();
    EXPECT_EQ(manager_->profilesForUser("G", &slot), std::nullopt);
    expectSlot(slot);
    slot.reset();
    EXPECT_EQ(manager_->allProfiles(&slot), std::nullopt);
    expectSlot(slot);
    // This query has no slot, so an empty store and a failed listing both come out as false.
    EXPECT_FALSE(manager_->profilesAreInstalled());

    // The core keeps "none" apart from "failed".
    const auto installed = manager_->installedProfiles(&user);
    const auto all = manager_->allInstalledProfiles();
    EXPECT_EQ(installed.has_value(), !c.code);
    EXPECT_EQ(all.has_value(), !c.code);
    // error() may only be read when the result holds no value, and the empty sets only when it
    // does, so the row's code picks the branch.
    if (c.code) {
      EXPECT_EQ(installed.error().code(), *c.code);
      EXPECT_EQ(all.error().code(), *c.code);
    } else {
      EXPECT_TRUE(installed->empty());
      EXPECT_TRUE(all->empty());
    }
  }
}

// The store does hold a profile, so a request sent without a GUID could bring back someone else's.
// The record is turned away before that: the result is null and the agent sees no request.
TEST_F(QBProfileManagerQueries, ARecordWithoutAGuidHasNoProfilesAndAsksNothing) {
  startAgentListing({storeRecord("com.example.a", "U1", "OTHER")});
  const QBUserRecord noGuid("dave", 504, {{"generatedUID", {}}});
  EXPECT_EQ(manager_->profilesForUserRecord(&noGuid), std::nullopt);
  EXPECT_TRUE(storeRequests().empty());
}

TEST_F(QBProfileManagerQueries, AllProfilesAndProfilesAreInstalledAskForEveryoneAndTheDevice) {
  startAgentListing({storeRecord("com.example.d", "D1", "_computerlevel"),
                     storeRecord("com.example.a", "A1", "GA"),
                     storeRecord("com.example.b", "B1", "GB")});
  const auto all = manager_->allProfiles();
  ASSERT_TRUE(all);
  EXPECT_EQ(uuidsOf(*all), (std::vector<std::string>{"D1", "A1", "B1"}));
  EXPECT_EQ((*all)[1]->assignedUserGUID(), "GA");  // the store's fields come along
  EXPECT_TRUE(manager_->profilesAreInstalled());
  // Both calls above are covered, since allProfiles and profilesAreInstalled send the same
  // command. The dictionary is compared as a whole, so a userguid key slipping in would fail and
  // narrow the listing.
  for (const auto& [command, request] : storeRequests()) {
    EXPECT_EQ(command, kListAll);
    EXPECT_EQ(request, (Dictionary{{"wantcomputerprofiles", Value(true)}}));
  }
}

TEST_F(QBProfileManagerQueries, EachQueryEmitsItsEntryAndExitEvents) {
  startAgentListing({storeRecord("com.example.a", "U1", "G")});
  const QBUserRecord user = alice();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<TraceEvent> events;
  };
  // An error set before the call. The query succeeds and leaves it alone, yet the outer exit event
  // reports -207, while the inner one reports 0 because the GUID form does not see the caller's
  // slot. Events nest as outer entry, inner entry, inner exit, outer exit.
  const JXError preset("QBProfileManager", -207);
  const Case cases[] = {
      {"by GUID", [&] { manager_->profilesForUser("G"); }, {{0x21081000, 0}, {0x21081004, 0}}},
      // The record form wraps the GUID form, and its exit carries the code in the caller's slot.
      {"by record, empty slot",
       [&] {
         std::optional<JXError> slot;
         manager_->profilesForUserRecord(&user, &slot);
       },
       {{0x21081000, 0}, {0x21081000, 0}, {0x21081004, 0}, {0x21081004, 0}}},
      {"by record, preset slot",
       [&] {
         std::optional<JXError> slot = preset;
         manager_->profilesForUserRecord(&user, &slot);
         EXPECT_EQ(slot, preset);  // never written
       },
       {{0x21081000, 0}, {0x21081000, 0}, {0x21081004, 0}, {0x21081004, -207}}},
      {"by record, no slot",
       [&] { manager_->profilesForUserRecord(nullptr); },
       {{0x21081000, 0}, {0x21081000, 0}, {0x21081004, 0}, {0x21081004, 0}}},
      {"all", [&] { manager_->allProfiles(); }, {{0x21081008, 0}, {0x2108100C, 0}}},
      {"installed?", [&] { manager_->profilesAreInstalled(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case, so each list is complete. The "installed?" row must stay empty even
    // though that query does ask the store.
    TraceCapture capture;
    c.call();
    EXPECT_EQ(capture.events(), c.events);
  }
}

TEST_F(QBProfileManagerQueries, FlushLogsAnUnexpectedCountAndWritesTheUserDataAnyway) {
  auto profile = makeProfile("com.example.a", "U1");
  profile->setUserData(Value("MDM"), "ManagedSource");
  const Dictionary userData = *profile->internalData();
  const QBUserRecord user = alice();
  // Exactly one stored profile is the expected count, so 0 and 2 must be logged and 1 must not. In
  // all three rounds the write still goes out and no error comes back.
  for (std::size_t stored : {0u, 1u, 2u}) {
    SCOPED_TRACE(stored);
    // Only the lookup by identifier gets records. Any other command, the write included, is
    // answered with an empty dictionary and success.
    startAgent([stored](std::int32_t command, const Dictionary&) {
      if (command != kWithIdentifier) return std::pair{Dictionary{}, 0};
      Array records;
      for (std::size_t i = 0; i < stored; ++i) {
        records.push_back(storeRecord("com.example.a", "S" + std::to_string(i), "G"));
      }
      return std::pair{Dictionary{{"profilesarray", Value(records)}}, 0};
    });
    LogCapture log;
    EXPECT_EQ(manager_->flushProfileUserData(*profile, &user), std::nullopt);
    const std::string message =
        "QBProfileManager.flushProfileUserData existing profiles count = " + std::to_string(stored);
    EXPECT_EQ(log.contains(message), stored != 1);

    const auto requests = storeRequests();
    // Lookup first, then write, both with the same identifier and GUID. The write replaces nothing
    // by UUID: the stored entries are called S0 and S1 and the profile U1, and no UUID is sent.
    ASSERT_EQ(requests.size(), 2u);
    const Value guid(*user.generatedUID());
    EXPECT_EQ(requests[0].first, kWithIdentifier);
    EXPECT_EQ(requests[0].second,
              (Dictionary{{"profileidentifier", Value("com.example.a")}, {"userguid", guid}}));
    EXPECT_EQ(requests[1].first, kSetUserDict);
    EXPECT_EQ(requests[1].second, (Dictionary{{"userdict", Value(userData)},
                                              {"profileidentifier", Value("com.example.a")},
                                              {"userguid", guid}}));
  }
}

TEST_F(QBProfileManagerQueries, FlushReturnsTheStoresErrorAndSkipsAProfileWithoutUserData) {
  // The lookup succeeds and only the write is refused, so the 13 can come from nowhere but the
  // second request.
  startAgent([](std::int32_t command, const Dictionary&) {
    return std::pair{Dictionary{}, command == kSetUserDict ? 13 : 0};
  });
  auto withData = makeProfile("com.example.a", "U1");
  withData->setUserData(Value(true), "Flag");
  const auto refused = manager_->flushProfileUserData(*withData, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->domain(), "QBProfileManager");
  EXPECT_EQ(refused->code(), 13);
  const auto byGuid = manager_->flushProfileUserData(*withData, "_computerlevel");
  // The null record and the device's GUID are two spellings of the same target. The errors must be
  // equal, and the loop below checks that the requests name the same user.
  EXPECT_EQ(byGuid, refused);
  for (const auto& [command, request] : storeRequests()) {
    EXPECT_EQ(*request.getString("userguid"), "_computerlevel");
  }

  const auto withoutData = makeProfile("com.example.b", "U2");
  // Sets the profile to having no user data at all. The flush then has nothing to write and
  // reports no error, but it still looks up the stored count first.
  withoutData->setInternalData(nullptr);
  ASSERT_EQ(withoutData->internalData(), nullptr);
  const std::size_t before = storeRequests().size();
  EXPECT_EQ(manager_->flushProfileUserData(*withoutData, "G"), std::nullopt);
  const auto requests = storeRequests();
  ASSERT_EQ(requests.size(), before + 1);  // the count lookup only
  EXPECT_EQ(requests.back().first, kWithIdentifier);
}

}  // namespace
}  // namespace qb::manager::testing
