// The store command wrappers and the other agent requests against a scripted agent: what each one
// sends, what it makes of the replies, and what it returns when the agent is missing, the
// exchange fails or the agent refuses.
#include "agent/StoreCommands.h"

#include <gtest/gtest.h>

#include <quorbis/agent/CloudConfigCache.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/ResultTransfer.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>

#include "agent/AgentRoutines.h"
#include "platform/log/SystemLog.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::agent {
namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::binaryOf;
using qb::testing::FakeAgent;
using qb::testing::FakeAnswer;
using qb::testing::FakeRequest;
using qb::testing::requestDictionary;

// Builds the smallest profile these tests need: identifier, UUID, type and one payload. The
// payload's UUID is derived from the profile's, so "U1" gives a payload with "P-U1" and two
// profiles never share one unless their UUIDs match.
Dictionary document(std::string_view identifier, std::string_view uuid) {
  Dictionary payload{{"PayloadType", Value("com.example.setting")},
                     {"PayloadUUID", Value("P-" + std::string(uuid))}};
  return Dictionary{{"PayloadIdentifier", Value(std::string(identifier))},
                    {"PayloadUUID", Value(std::string(uuid))},
                    {"PayloadType", Value("Configuration")},
                    {"PayloadContent", Value(Array{Value(payload)})}};
}

std::shared_ptr<QBProfile> profile(std::string_view identifier, std::string_view uuid) {
  Dictionary d = document(identifier, uuid);
  return QBProfile::initWithConfigurationProfileDictionary(&d);
}

// Wraps records the way a listing answer carries them. With no records the key is still there with
// an empty array, which is a valid answer for an empty store; a dictionary lacking the key is a
// different case and counts as malformed in the core.
std::vector<std::uint8_t> listingReply(Array records) {
  return binaryOf(Dictionary{{"profilesarray", Value(std::move(records))}});
}

class StoreCommandsTest : public ::testing::Test {
 protected:
  // No agent is started here, so a test that calls a wrapper before startAgent exercises the
  // missing agent.
  void SetUp() override { resetAgentPortCachesForTesting(); }
  void TearDown() override {
    // The agent goes first and the remembered ports after it, so that nothing looked up while it
    // was still registered reaches the next test.
    agent_.reset();
    resetAgentPortCachesForTesting();
  }
  // Starts the agent; store commands get `reply` as reply buffer and `status`.
  void startAgent(std::vector<std::uint8_t> reply = {}, std::int32_t status = 0) {
    // Captures by value because the agent runs the handler after this function has returned and
    // its parameters are gone.
    startAgent([reply, status](const FakeRequest& request) {
      const RoutineLayout* layout = routineLayout(request.id);
      // The answer's shape must match the routine's layout. Each reply buffer gets the same bytes,
      // so a routine with two buffers receives two copies of `reply`, both with the one status.
      if (layout->replyForm == ReplyForm::Buffers) {
        return FakeAnswer::buffers(
            std::vector<std::vector<std::uint8_t>>(layout->replyBuffers, reply), status);
      }
      // A routine without a reply has nowhere to carry `status`, so the value given to startAgent
      // has no effect on it.
      if (layout->replyForm == ReplyForm::None) return FakeAnswer::none();
      return FakeAnswer::values(status);
    });
  }
  // A new agent, and the lookup caches emptied so that the wrappers find it.
  void startAgent(FakeAgent::Handler handler) {
    // Assignment alone would construct the new agent while the old one still existed. The explicit
    // reset ends the old one first, and the caches are emptied in between.
    agent_.reset();
    resetAgentPortCachesForTesting();
    agent_ = std::make_unique<FakeAgent>(handler);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no request
  // it returns a default one, so the caller's checks fail instead of indexing an empty vector;
  // with several it reports the count and returns the first.
  FakeRequest onlyRequest() {
    auto requests = agent_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FakeRequest() : requests[0];
  }

  // Declared before agent_, so the root exists before any agent starts and is destroyed after it.
  qb::testing::TempRoot root_;
  std::unique_ptr<FakeAgent> agent_;
};

// Each case runs one wrapper against a fresh agent and compares the single request it sent. The
// return values are ignored here, since only the command number, the selector and the dictionary
// matter.
TEST_F(StoreCommandsTest, EachStoreWrapperSendsItsCommandSelectorAndKeys) {
  auto one = profile("com.example.one", "U1");
  auto two = profile("com.example.two", "U2");
  const Dictionary userDict{{"k", Value("v")}};
  struct Case {
    const char* name;
    std::function<void()> call;
    // The command numbers are shared between the two stores: 7 inserts, 4 deletes and 1 removes
    // the file, whichever selector goes with them.
    std::int32_t command;
    // 0 in the profile cases and 1 in the provisioning cases, so "insert" is 7, 0 and "insert
    // provisioning" is 7, 1.
    std::int32_t selector;
    Dictionary request;
  };
  // Empty arguments are expected to leave their key out, not to send an empty string: an insert
  // with nothing given sends an empty dictionary. Booleans are sent even when false, and a delete
  // of nothing still sends an empty array. The provisioning wrappers reuse the profile keys, so
  // the application identifier travels as "userguid", and on insert as "username" too.
  const Case cases[] = {
      {"insert", [&] { MIG_InsertProfile(one.get(), "alice", "G1"); }, 7, 0,
       Dictionary{{"profile", Value(one->configurationProfileDictionary())},
                  {"username", Value("alice")},
                  {"userguid", Value("G1")}}},
      {"insert without profile or user", [&] { MIG_InsertProfile(nullptr, {}, {}); }, 7, 0, {}},
      {"user listing", [&] { MIG_ProfilesForUserAsQBProfile("G1", true); }, 5, 0,
       Dictionary{{"userguid", Value("G1")}, {"wantcomputerprofiles", Value(true)}}},
      {"user listing without GUID", [&] { MIG_ProfilesForUserAsQBProfile({}, false); }, 5, 0,
       Dictionary{{"wantcomputerprofiles", Value(false)}}},
      {"all users", [&] { MIG_ProfilesForAllUsersAsQBProfile(true); }, 6, 0,
       Dictionary{{"wantcomputerprofiles", Value(true)}}},
      {"by identifier", [&] { MIG_ProfilesFromIdentifierAsQBProfile("com.example.one", "G1"); }, 2,
       0, Dictionary{{"profileidentifier", Value("com.example.one")}, {"userguid", Value("G1")}}},
      {"delete",
       [&] {
         // The null in the middle is skipped: three entries go in and two records are sent, in the
         // order given.
         MIG_DeleteExistingQBProfiles({one, nullptr, two});
       },
       4, 0,
       Dictionary{{"profilesarray", Value(Array{Value(one->configurationProfileDictionary()),
                                                Value(two->configurationProfileDictionary())})}}},
      {"delete nothing", [&] { MIG_DeleteExistingQBProfiles({}); }, 4, 0,
       Dictionary{{"profilesarray", Value(Array{})}}},
      {"remove store file", [&] { MIG_RemovePersistentStoreFile(); }, 1, 0, {}},
      {"set user dictionary", [&] { MIG_SetUserDictionary(&userDict, "com.example.one", "G1"); }, 8,
       0,
       Dictionary{{"userdict", Value(userDict)},
                  {"profileidentifier", Value("com.example.one")},
                  {"userguid", Value("G1")}}},
      {"user dictionary", [&] { MIG_UserDictionaryForProfile("com.example.one", {}); }, 9, 0,
       Dictionary{{"profileidentifier", Value("com.example.one")}}},
      {"insert provisioning", [&] { MIG_InsertProvisioningProfile(one.get(), "APP.id"); }, 7, 1,
       Dictionary{{"profile", Value(one->configurationProfileDictionary())},
                  {"username", Value("APP.id")},
                  {"userguid", Value("APP.id")}}},
      {"insert provisioning without identifier",
       [&] { MIG_InsertProvisioningProfile(one.get(), {}); }, 7, 1,
       Dictionary{{"profile", Value(one->configurationProfileDictionary())}}},
      {"all provisioning", [&] { MIG_AllProvisioningProfilesAsQBProfile(); }, 6, 1, {}},
      {"provisioning of an application",
       [&] { MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile("APP.id"); }, 5, 1,
       Dictionary{{"userguid", Value("APP.id")}}},
      {"provisioning by identifier",
       [&] { MIG_ProvisioningProfilesAsQBProfile("APP.id", "com.example.pp"); }, 2, 1,
       Dictionary{{"profileidentifier", Value("com.example.pp")}, {"userguid", Value("APP.id")}}},
      {"delete provisioning", [&] { MIG_DeleteExistingProvisioningQBProfiles({two}); }, 4, 1,
       Dictionary{{"profilesarray", Value(Array{Value(two->configurationProfileDictionary())})}}},
      {"remove provisioning store file",
       [&] { MIG_RemoveProvisioningPersistentStoreFile(); },
       1,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One canned listing serves all cases, including those that read no records, because the
    // request is already recorded whatever the wrapper makes of the answer.
    startAgent(listingReply({}));
    c.call();
    const FakeRequest request = onlyRequest();
    EXPECT_EQ(request.id, kRoutinePersistentStoreCmd);
    // Checked before the fields, as these can only be relied on when the request parsed according
    // to its routine's layout.
    EXPECT_EQ(request.parseStatus, 0);
    EXPECT_EQ(request.integer(0), c.command);
    EXPECT_EQ(request.integer(1), c.selector);
    EXPECT_EQ(requestDictionary(request), c.request);
    agent_.reset();
  }
}

// A bad record costs only itself. Four entries are sent and the first and last come back, while
// the one without a UUID and the plain string are each logged and dropped.
TEST_F(StoreCommandsTest, ListingsKeepValidRecordsInOrderWithTheirStoreFields) {
  Dictionary first = document("com.example.one", "U1");
  first.set("assignedUserGUID", Value("G1"));
  first.set("installationDate", Value(700000000.5));
  Dictionary broken{{"PayloadIdentifier", Value("com.example.broken")}};  // no PayloadUUID
  Dictionary third = document("com.example.three", "U3");
  // Status 4 accompanies a usable listing. The wrapper logs the number and still returns the
  // records, unlike the core functions, which turn a refusal such as -54 into an error even when
  // the listing is well formed.
  startAgent(listingReply({Value(first), Value(broken), Value("not a record"), Value(third)}), 4);
  platform::LogCapture capture;
  const ProfileList profiles = MIG_ProfilesForUserAsQBProfile("G1", true);
  // Stops the test here if the count is wrong, because the lines below index both entries.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]->profileIdentifier(), "com.example.one");
  EXPECT_EQ(profiles[0]->assignedUserGUID(), "G1");
  ASSERT_TRUE(profiles[0]->installationDate());
  // Position 1 holds the fourth entry sent, which shows that dropped records leave no gaps and the
  // order is kept.
  EXPECT_EQ(profiles[1]->profileIdentifier(), "com.example.three");
  EXPECT_TRUE(
      capture.contains("MIG_ProfilesForUserAsQBProfile convert to QBProfile failed err = -103"));
  EXPECT_TRUE(
      capture.contains("MIG_ProfilesForUserAsQBProfile convert to QBProfile failed err = -102"));
  EXPECT_TRUE(capture.contains("MIG_ProfilesForUserAsQBProfile server returned result 4"));
  // The logged count is that of the converted profiles, 2, not of the 4 entries received.
  EXPECT_TRUE(capture.contains("MIG_ProfilesForUserAsQBProfile return count = 2"));
  EXPECT_TRUE(capture.contains("MIG_ProfilesForUserAsQBProfile userGUID = G1"));
  EXPECT_TRUE(capture.contains("MIG_ProfilesForUserAsQBProfile inDictLength = "));
  EXPECT_TRUE(capture.contains("inDictData = TRUE, command = 5"));
}

TEST_F(StoreCommandsTest, RepliesWithoutAnArrayGiveNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::function<std::size_t()> call;
    const char* message;
  };
  // A readable property list whose top level is an array, so decoding succeeds and only the check
  // for a dictionary can reject it.
  const std::vector<std::uint8_t> arrayReply =
      *qb::plist::writeBinary(Value(Array{Value(document("a", "b"))}));
  // The expected messages don't always carry the name of the function called: the all-users
  // listing logs as MIG_ProfilesForUserAsQBProfile, and the provisioning lookup as
  // MIG_ProvisioningProfilesFromIdentifierAsQBProfile. A search of the log by the called name
  // would miss them.
  const Case cases[] = {
      {"user listing, no array", binaryOf(Dictionary{{"x", Value(1)}}),
       [] { return MIG_ProfilesForUserAsQBProfile("G", false).size(); },
       "MIG_ProfilesForUserAsQBProfile missing return dictionary"},
      {"all users, no array", binaryOf(Dictionary{}),
       [] { return MIG_ProfilesForAllUsersAsQBProfile(false).size(); },
       "MIG_ProfilesForUserAsQBProfile missing return array"},
      {"all provisioning, not a dictionary", arrayReply,
       [] { return MIG_AllProvisioningProfilesAsQBProfile().size(); },
       "DictionaryCreateFromBytesAndLength has wrong class"},
      {"by identifier, empty reply",
       {},
       [] { return MIG_ProvisioningProfilesAsQBProfile("A", "P").size(); },
       "MIG_ProvisioningProfilesFromIdentifierAsQBProfile missing return dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status stays 0, so the empty result comes from the shape of the reply alone and not from
    // a refusal.
    startAgent(c.reply);
    platform::LogCapture capture;
    EXPECT_EQ(c.call(), 0u);
    EXPECT_TRUE(capture.contains(c.message));
    agent_.reset();
  }
}

// What every wrapper returns with no agent, with a transport failure (the agent closes the
// connection) and with a refusing agent (status 3).
TEST_F(StoreCommandsTest, FailureResultsOfEachWrapper) {
  enum Outcome { kNoAgent, kTransport, kRefused };
  // Turns an optional error into a number for the table, with 0 for no error.
  auto profileManagerError = [](const std::optional<JXError>& e) {
    return e ? static_cast<int>(e->code()) : 0;
  };
  struct Case {
    const char* name;
    // Results of different kinds are folded into one long, so 0 must be read per row: no error for
    // the inserts, a plain zero status for the passcode call, but false, hence failure, for
    // delete, cache and login window.
    std::function<long()> call;
    // For the inserts, the passcode call and the cloud configuration this is 0, the same value as
    // success, whereas removing a store file gives -1. Callers that must notice a missing agent
    // need the core functions tested below.
    long noAgent;
    long transport;  // -308: the agent went away without answering
    long refused;
  };
  auto one = profile("com.example.one", "U1");
  const Dictionary d{{"a", Value(1)}};
  const Case cases[] = {
      {"insert", [&] { return profileManagerError(MIG_InsertProfile(one.get(), {}, "G")); }, 0,
       -308, 3},
      {"set user dictionary",
       [&] { return profileManagerError(MIG_SetUserDictionary(&d, "I", "G")); }, 0, -308, 3},
      {"insert provisioning",
       [&] { return profileManagerError(MIG_InsertProvisioningProfile(one.get(), "A")); }, 0, -308,
       3},
      {"delete", [&] { return long{MIG_DeleteExistingQBProfiles({one})}; }, 0, 0, 0},
      {"remove store file", [] { return long{MIG_RemovePersistentStoreFile()}; }, -1, -1, 3},
      {"remove provisioning store file",
       [] { return long{MIG_RemoveProvisioningPersistentStoreFile()}; }, -1, -1, 3},
      {"user dictionary", [] { return long{MIG_UserDictionaryForProfile("I", "G").has_value()}; },
       0, 0, 0},
      {"login window", [&] { return long{MIG_UpdateManagedLoginwindowDict("k", {}, {}, &d)}; }, 0,
       0, 0},
      {"cache", [&] { return long{MIG_CacheCloudRecordInfo(".setupUser", &d)}; }, 0, 0, 0},
      {"passcode", [] { return long{MIG_SetPasscodePolicy("k", "v", "u", "p")}; }, 0, -308, 3},
      {"skip enrollment", [] { return long{MIG_CloudConfigSkipEnrollment()}; }, -1, -1, 3},
      {"cloud configuration",
       [&] { return long{MIG_CloudConfiguration(&d, &d, nullptr, nullptr)}; }, 0, -308, 3},
  };
  for (Outcome outcome : {kNoAgent, kTransport, kRefused}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " outcome " + std::to_string(outcome));
      // The missing-agent pass never calls startAgent, so the caches have to be emptied here as
      // well.
      resetAgentPortCachesForTesting();
      if (outcome == kTransport) {
        // The agent takes the request and then drops the connection, so the wrapper finds a port
        // and fails only while waiting for the answer.
        startAgent([](const FakeRequest&) { return FakeAnswer::close(); });
      } else if (outcome == kRefused) {
        // Every routine that replies with buffers gets empty ones next to status 3, so a wrapper
        // that read the reply despite the refusal would find nothing in it.
        startAgent({}, 3);
      }
      const long expected = outcome == kNoAgent     ? c.noAgent
                            : outcome == kTransport ? c.transport
                                                    : c.refused;
      EXPECT_EQ(c.call(), expected);
      agent_.reset();
    }
  }
  // The agent's status comes back unchanged, positive values included.
  startAgent({}, 17);
  // This wrapper returns the status itself. 17 is neither the -1 it uses for a failed exchange nor
  // a code from the table, so it can only have come from the agent.
  EXPECT_EQ(MIG_RemovePersistentStoreFile(), 17);
}

// The core keeps "none" apart from "failed": every way a command can fail is an error with its
// code, and only a well-formed answer with status 0 is a result.
TEST_F(StoreCommandsTest, TheCoreReportsEveryFailure) {
  auto one = profile("com.example.one", "U1");
  const Dictionary d{{"a", Value(1)}};
  using Code = std::optional<std::int64_t>;
  // Generic because listings and status commands return different result types. Success becomes
  // nullopt, and each failure is also checked for its domain on the way to its code.
  auto codeOf = [](const auto& outcome) -> Code {
    if (outcome) return std::nullopt;
    EXPECT_EQ(outcome.error().domain(), "QBProfileManager");
    return outcome.error().code();
  };
  // The order matters: the three listings come first and the three status commands after them,
  // because the loop below picks the expected column by index.
  const std::vector<std::pair<const char*, std::function<Code()>>> calls = {
      {"user listing", [&] { return codeOf(listProfilesForUser("G", true)); }},
      {"all listing", [&] { return codeOf(listProfilesForAllUsers(true)); }},
      {"identifier listing", [&] { return codeOf(listProfilesWithIdentifier("I", "G")); }},
      {"insert", [&] { return codeOf(insertProfile(one.get(), "n", "G")); }},
      {"delete", [&] { return codeOf(deleteProfiles({one})); }},
      {"set user dictionary", [&] { return codeOf(setUserDictionary(&d, "I", "G")); }},
  };
  struct Outcome {
    const char* name;
    std::function<void()> start;
    Code listing;  ///< what the three listings give
    Code status;   ///< what the three status commands give
  };
  // The refusal carries a valid empty listing, so the status must win over the reply. A reply
  // without "profilesarray" is malformed to a listing but a success to a status command, which
  // needs only the status. An empty array is a success for both.
  const Outcome outcomes[] = {
      {"no agent", [] {}, kAgentUnreachable, kAgentUnreachable},
      {"the agent goes away",
       [&] { startAgent([](const FakeRequest&) { return FakeAnswer::close(); }); }, kReplyPeerGone,
       kReplyPeerGone},
      {"the agent refuses", [&] { startAgent(listingReply({}), -54); }, -54, -54},
      {"a reply without records", [&] { startAgent(binaryOf(Dictionary{}), 0); }, kReplyMalformed,
       std::nullopt},
      {"an empty store", [&] { startAgent(listingReply({}), 0); }, std::nullopt, std::nullopt},
  };
  for (const Outcome& outcome : outcomes) {
    outcome.start();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(std::string(calls[i].first) + ", " + outcome.name);
      // Indexes 0 to 2 are listings and 3 to 5 status commands. A listing added to the table has
      // to go in front, and the 3 has to grow with it.
      EXPECT_EQ(calls[i].second(), i < 3 ? outcome.listing : outcome.status);
    }
    // Leaves no agent and no remembered port, which is the state an outcome with an empty start
    // function depends on, wherever it stands in the table.
    agent_.reset();
    resetAgentPortCachesForTesting();
  }
  // Only the absence or loss of the agent reads as "unavailable".
  EXPECT_TRUE(isAgentUnavailable(JXError("QBProfileManager", kAgentUnreachable)));
  EXPECT_TRUE(isAgentUnavailable(JXError("QBProfileManager", kReplyPeerGone)));
  EXPECT_TRUE(isAgentUnavailable(JXError("QBProfileManager", platform::channel::kReceiveFailed)));
  EXPECT_FALSE(isAgentUnavailable(JXError("QBProfileManager", -54)));
  // A malformed reply still proves that an agent answered, so it is not reported as unavailable.
  EXPECT_FALSE(isAgentUnavailable(JXError("QBProfileManager", kReplyMalformed)));
  // The code alone is not enough: the same number in another domain does not count.
  EXPECT_FALSE(isAgentUnavailable(JXError("OtherDomain", kReplyPeerGone)));
}

TEST_F(StoreCommandsTest, SuccessfulReadsAndWrites) {
  const Dictionary userDict{{"seen", Value(true)}};
  // The same "userdict" reply answers all the store commands below. Only the read looks inside it;
  // the insert and the delete succeed on status 0.
  startAgent(binaryOf(Dictionary{{"userdict", Value(userDict)}}), 0);
  // The wrapper returns the inner dictionary under "userdict", not the whole reply.
  EXPECT_EQ(MIG_UserDictionaryForProfile("I", "G"), userDict);
  EXPECT_FALSE(MIG_InsertProfile(profile("a", "b").get(), "u", "g").has_value());
  EXPECT_TRUE(MIG_DeleteExistingQBProfiles({}));
  EXPECT_TRUE(MIG_UpdateManagedLoginwindowDict("k", {}, {}, nullptr));
  auto requests = agent_->requests();
  // Four calls make four requests, so the delete of an empty list reaches the agent too, and index
  // 3 is the login window call.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].id, kRoutineUpdateManagedLoginwindowDict);
  EXPECT_EQ(requests[3].string(0), "k");
  EXPECT_EQ(requests[3].string(1), "");
  // A null dictionary is sent as an empty one, so the agent receives a readable property list
  // either way.
  EXPECT_EQ(requestDictionary(requests[3]), Dictionary());
}

// Here a missing identifier is an error, while the user listing without a GUID simply omits the
// key and goes ahead.
TEST_F(StoreCommandsTest, ApplicationListingWithoutIdentifierSendsNothing) {
  startAgent(listingReply({}));
  platform::LogCapture capture;
  EXPECT_FALSE(MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile({}).has_value());
  EXPECT_TRUE(capture.contains("invalid parameter sent to call", platform::SystemLogType::Error));
  EXPECT_FALSE(capture.contains("return count"));
  // Has to be checked before the next call, which does send a request.
  EXPECT_EQ(agent_->requestCount(), 0u);
  // An empty store gives a list with no entries, which keeps it distinct from the nullopt of a
  // rejected argument.
  EXPECT_TRUE(MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile("A").has_value());
}

TEST_F(StoreCommandsTest, OtherRequestsSendTheirFields) {
  startAgent();
  const Dictionary info{{"i", Value(1)}};
  // The reserved name stands for the computer level and must not reach the agent as a user name;
  // the checks below expect an empty string in its place.
  MIG_ProfileRecompositeZEVForUser("_computerlevel", 0, {}, nullptr, true, &info);
  MIG_ProfileRecompositeZEVForUser("bob", 501, "UUID-1", nullptr, false, nullptr);
  UpdateProfilesFlagFile();
  MIG_CloudConfigSetFlag("/var/db/Quorbis/Settings/.profilesAreInstalled");
  MIG_CloudConfigClearFlag({});
  MIG_CloudConfigUserMustEnroll();
  EXPECT_EQ(MIG_SetPasscodePolicy("maxFailedAttempts", {}, {}, "PU"), 0);
  auto requests = agent_->requests();
  ASSERT_EQ(requests.size(), 7u);
  for (const auto& r : requests) EXPECT_EQ(r.parseStatus, 0) << r.id;
  EXPECT_EQ(requests[0].id, kRoutineRecompositeProfileWithInfo);
  // integer() and string() share one numbering by field position: 0 is the uid, 1 the user, 2 the
  // UUID and 3 the flag. The uid comes before the name here although the call takes them the other
  // way round, and buffers are counted separately.
  EXPECT_EQ(requests[0].integer(0), 0);
  EXPECT_EQ(requests[0].string(1), "");  // the computer level is sent as ""
  EXPECT_EQ(requests[0].string(2), "");
  EXPECT_EQ(requests[0].integer(3), 1);
  EXPECT_TRUE(requests[0].buffers[0].empty());  // no authorization
  // Shows that the info arrives as a readable dictionary; its content is not compared.
  EXPECT_EQ(qb::plist::read(requests[0].buffers[1])->asDictionary() != nullptr, true);
  EXPECT_EQ(requests[1].string(1), "bob");
  EXPECT_EQ(requests[1].integer(0), 501);
  EXPECT_EQ(requests[1].string(2), "UUID-1");
  EXPECT_EQ(requests[1].integer(3), 0);
  EXPECT_EQ(requests[2].id, kRoutineUpdateProfilesFlagFile);
  EXPECT_EQ(requests[3].string(0), "/var/db/Quorbis/Settings/.profilesAreInstalled");
  EXPECT_EQ(requests[4].id, kRoutineCloudConfigClearFlag);
  EXPECT_EQ(requests[5].id, kRoutineCloudConfigNeedsEnroll);
  EXPECT_EQ(requests[6].string(0), "maxFailedAttempts");
  EXPECT_EQ(requests[6].string(1), "");  // a null value is sent empty
  EXPECT_EQ(requests[6].string(3), "PU");
}

TEST_F(StoreCommandsTest, CloudConfigurationDeliversDataAndArchivedErrors) {
  const JXError agentError("JXCloudConfigurationErrorDomain", 34000, {});
  const std::vector<std::uint8_t> archived = *QB_ArchiveHXError(&agentError);
  const std::vector<std::uint8_t> result = {9, 8, 7};
  // Captures by reference, so `result` and `archived` have to outlive every request made to this
  // agent.
  startAgent([&](const FakeRequest& r) {
    if (r.id != kRoutineCloudConfiguration) return FakeAnswer::values(0);
    // The first buffer is the data and the second the archived error. They hold different bytes,
    // so swapping them in the wrapper would make the checks fail.
    return FakeAnswer::buffers({result, archived}, 401);
  });
  const Dictionary config{{"c", Value(1)}};
  const Dictionary auth{{"a", Value(2)}};
  std::optional<qb::plist::Data> data;
  std::optional<JXError> error;
  // A nonzero status does not discard the reply: 401 is returned and both outputs are filled.
  EXPECT_EQ(MIG_CloudConfiguration(&config, &auth, &data, &error), 401);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->toVector(), result);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 34000);
  EXPECT_EQ(error->domain(), "JXCloudConfigurationErrorDomain");
  const auto requests = agent_->requests();
  EXPECT_EQ(requestDictionary(requests[0]), config);

  // Without an error slot the second buffer is not looked at.
  platform::LogCapture capture;
  EXPECT_EQ(MIG_CloudConfiguration(&config, &auth, &data, nullptr), 401);
  EXPECT_FALSE(capture.contains("returned error data length"));

  // A dictionary that cannot be serialized (a string that is not UTF-8) sends nothing.
  const Dictionary unwritable{{"bad", Value(std::string("\xff\xfe"))}};
  // Requests were already sent above, so the count is compared with this value and not with zero.
  const std::size_t sent = agent_->requestCount();
  // Only the second dictionary is unwritable, yet the whole call stops with -50 before anything is
  // sent.
  EXPECT_EQ(MIG_CloudConfiguration(&config, &unwritable, &data, &error), -50);
  EXPECT_TRUE(capture.contains("MIG_CloudConfiguration empty data found"));
  EXPECT_EQ(agent_->requestCount(), sent);
}

TEST_F(StoreCommandsTest, CacheWritersNameTheirFilesAndReportFailure) {
  const Dictionary record{{"CloudConfigProfile", Value(Dictionary{{"x", Value(1)}})}};
  {
    // No agent has been started yet, so this is the unreachable case. The inner scope ends the
    // capture before the successful writes.
    platform::LogCapture capture;
    EXPECT_FALSE(QB_CacheCloudConfigRecord(&record));
    EXPECT_TRUE(capture.contains("MIG_CacheCloudRecordInfo write failed"));
  }
  startAgent();
  EXPECT_TRUE(QB_CacheCloudConfigRecord(&record));
  EXPECT_TRUE(QB_SetCloudConfigSetupUserInfo(&record));
  EXPECT_TRUE(QB_SetCloudConfigInstalledHintInfo(&record));
  const auto requests = agent_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, kRoutineCacheCloudRecordInfo);
  // The three writers use the same routine and differ only in the file name they put in the first
  // field.
  EXPECT_EQ(requests[0].string(0), ".cloudConfigRecordFound");
  EXPECT_EQ(requests[1].string(0), ".setupUser");
  EXPECT_EQ(requests[2].string(0), ".cloudConfigProfileInstalled");
  EXPECT_EQ(requestDictionary(requests[0]), record);
  agent_.reset();
  // A status of 1 becomes false, so through these functions a refusal looks the same as a missing
  // agent.
  startAgent({}, 1);
  EXPECT_FALSE(QB_SetCloudConfigSetupUserInfo(&record));
}

}  // namespace
}  // namespace qb::agent
