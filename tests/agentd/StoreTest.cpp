// The stores and the store commands, called directly (no socket): what is kept, what listings
// return, what a deletion matches, who may do what, and what a bad request gets.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <fstream>
#include <string>
#include <vector>

#include "AgentdHarness.h"
#include "agentd/ServerCaller.h"
#include "agentd/Store.h"
#include "agentd/StoreCommands.h"
#include "platform/log/SystemLog.h"
#include "support/TestSupport.h"

namespace qb::agentd {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using testing::makeProfile;

// Alice's GUID is also the one the alice() caller carries, so records filed under it count as that
// caller's own. Bob's GUID belongs to no caller here and serves as the other user.
constexpr std::string_view kAlice = "A11CE000-0000-0000-0000-000000000001";
constexpr std::string_view kBob = "B0B00000-0000-0000-0000-000000000002";

// The super-user carries no GUID, yet its commands are accepted for every user and for the device.
// An empty GUID takes away the rights of an ordinary caller alone, as the end of
// RightsOfAnOrdinaryCaller shows.
Caller root() { return Caller{1, 0, 0, ""}; }
// An ordinary caller. Ownership is judged by the GUID: a request that names kAlice is this
// caller's own, one that names kBob is refused.
Caller alice() { return Caller{2, 1001, 1001, std::string(kAlice)}; }

// Gives each test freshly opened stores in a temporary folder of its own, so no record carries
// over between tests. Commands go straight to runStoreCommand, with the caller passed as a plain
// value, which lets a test act as root, as Alice or as a process that has ended.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
  // stores_ without checking it.
  void SetUp() override {
    auto opened = Stores::open(dir_.path().string());
    ASSERT_TRUE(opened) << opened.error().message();
    stores_ = std::move(*opened);
  }

  // The selector comes last here so that it can default to 0, the profile store; runStoreCommand
  // itself takes it before the request. Selector 1 is the provisioning store, and 2 is rejected as
  // unknown.
  StoreCommandReply run(const Caller& caller, std::int32_t command, const Dictionary& request,
                        std::int32_t selector = 0) {
    return runStoreCommand(*stores_, caller, command, selector, request);
  }

  // Files a minimal profile as the super-user. The GUID decides whose record it is: a user's, the
  // device's with kComputerLevel, or an application identifier when the selector is 1. A failed
  // assertion returns from this helper but not from the test that called it; the test is still
  // marked as failed.
  void insert(std::string_view identifier, std::string_view uuid, std::string_view guid,
              std::int32_t selector = 0) {
    StoreCommandReply r = run(root(), kCommandInsert,
                              {{"profile", makeProfile(identifier, uuid)},
                               {"username", "user"},
                               {"userguid", std::string(guid)}},
                              selector);
    ASSERT_EQ(r.status, 0);
  }

  // (identifier, UUID, filing GUID) of every record, in listing order.
  std::vector<std::string> everything(std::int32_t selector = 0) {
    // The device's records have to be asked for. With the flag false, this command lists the
    // users' records alone.
    StoreCommandReply r =
        run(root(), kCommandAllRecords, {{"wantcomputerprofiles", true}}, selector);
    std::vector<std::string> out;
    for (const Value& v : *r.reply.getArray("profilesarray")) {
      const Dictionary& d = *v.asDictionary();
      // Provisioning records carry no assigned user, so the last part becomes "-", as in
      // "P2|P2|-". A profile of Bob's reads "com.example.a|U1|" followed by his GUID.
      const std::string* guid = d.getString("assignedUserGUID");
      out.push_back(*d.getString("PayloadIdentifier") + "|" + *d.getString("PayloadUUID") + "|" +
                    (guid ? *guid : std::string("-")));
    }
    return out;
  }

  // Yields the identifiers in listing order and keeps duplicates, so a profile held by two users
  // appears twice. A reply without the array gives an empty list.
  static std::vector<std::string> identifiers(const StoreCommandReply& r) {
    std::vector<std::string> out;
    if (const Array* a = r.reply.getArray("profilesarray")) {
      for (const Value& v : *a) out.push_back(*v.asDictionary()->getString("PayloadIdentifier"));
    }
    return out;
  }

  // Declared before stores_ because members are destroyed in reverse order: the stores close while
  // their folder's owner still exists.
  qb::testing::TempDir dir_;
  std::unique_ptr<Stores> stores_;
};

// Stores a profile with nested user data, then takes away the three fields the store adds and
// compares what is left with what was sent.
TEST_F(StoreTest, InsertKeepsTheProfileAndAddsTheStoreFields) {
  Dictionary profile = makeProfile("com.example.a", "U1");
  // Nested data makes the final comparison cover more than the top-level strings.
  profile.set("internalData", Dictionary{{"_installPending", 1}});
  ASSERT_EQ(run(root(), kCommandInsert,
                {{"profile", profile}, {"username", "alice"}, {"userguid", std::string(kAlice)}})
                .status,
            0);

  StoreCommandReply r = run(root(), kCommandRecordsForUser, {{"userguid", std::string(kAlice)}});
  ASSERT_EQ(r.status, 0);
  const Array& records = *r.reply.getArray("profilesarray");
  ASSERT_EQ(records.size(), 1u);
  Dictionary record = *records[0].asDictionary();
  // The profile came without a date, so the store supplied one. It must be a real number, the same
  // kind as the dates other tests give.
  ASSERT_NE(record.find("installationDate"), nullptr);
  EXPECT_TRUE(record.find("installationDate")->isReal());
  // The request's "userguid" and "username" come back as the record's assigned user.
  EXPECT_EQ(*record.getString("assignedUserGUID"), kAlice);
  EXPECT_EQ(*record.getString("assignedUserName"), "alice");
  // Apart from the store's fields, the record is the dictionary that arrived.
  record.erase("installationDate");
  record.erase("assignedUserGUID");
  record.erase("assignedUserName");
  // Dictionary equality covers every key, so a lost, changed or extra field fails here,
  // "internalData" included.
  EXPECT_EQ(record, profile);
}

// The counterpart of the previous test: when the profile already brings the date and the assigned
// user, the store must not replace them with its own.
TEST_F(StoreTest, AGivenInstallationDateAndAssignedUserAreKept) {
  Dictionary profile = makeProfile("com.example.a", "U1");
  profile.set("installationDate", 123.25);
  profile.set("assignedUserName", "_computerlevel");
  profile.set("assignedUserGUID", "_computerlevel");
  ASSERT_EQ(
      run(root(), kCommandInsert, {{"profile", profile}, {"userguid", "_computerlevel"}}).status,
      0);
  // The device is asked for twice over, once as the user and once through the flag. Joining the
  // two results without care would list its record twice.
  StoreCommandReply r = run(root(), kCommandRecordsForUser,
                            {{"userguid", "_computerlevel"}, {"wantcomputerprofiles", true}});
  const Array& records = *r.reply.getArray("profilesarray");
  ASSERT_EQ(records.size(), 1u) << "the device is listed once";
  // Compared without erasing anything, since the store had no field left to add.
  EXPECT_EQ(*records[0].asDictionary(), profile);
}

// Four records with two overlaps: Alice holds two profiles, and "com.example.a" is held by both
// Alice and Bob. Each listing has to cut through this set differently.
TEST_F(StoreTest, ListingsByUserIdentifierAndEverything) {
  insert("com.example.a", "U1", kAlice);
  insert("com.example.dev", "U2", kComputerLevel);
  insert("com.example.b", "U3", kAlice);
  insert("com.example.a", "U4", kBob);

  EXPECT_EQ(identifiers(run(root(), kCommandRecordsForUser, {{"userguid", std::string(kAlice)}})),
            (std::vector<std::string>{"com.example.a", "com.example.b"}));
  // The device's record was inserted between Alice's two but is listed after both: the user's
  // records come first, then the device's.
  EXPECT_EQ(identifiers(run(root(), kCommandRecordsForUser,
                            {{"userguid", std::string(kAlice)}, {"wantcomputerprofiles", true}})),
            (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.dev"}));
  // Without a GUID only the device records can be asked for.
  EXPECT_EQ(identifiers(run(root(), kCommandRecordsForUser, {{"wantcomputerprofiles", true}})),
            (std::vector<std::string>{"com.example.dev"}));
  // Without a user, the super-user gets every holder of the identifier, here Alice's U1 and Bob's
  // U4.
  EXPECT_EQ(identifiers(run(root(), kCommandRecordsWithIdentifier,
                            {{"profileidentifier", "com.example.a"}})),
            (std::vector<std::string>{"com.example.a", "com.example.a"}));
  // Adding the GUID narrows the same query from two records to Bob's one.
  EXPECT_EQ(run(root(), kCommandRecordsWithIdentifier,
                {{"profileidentifier", "com.example.a"}, {"userguid", std::string(kBob)}})
                .reply.getArray("profilesarray")
                ->size(),
            1u);
  // The users' records in the order they were inserted: U1, U3, U4. The device's U2 is left out.
  EXPECT_EQ(identifiers(run(root(), kCommandAllRecords, {{"wantcomputerprofiles", false}})),
            (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.a"}));
  EXPECT_EQ(everything().size(), 4u);
}

// Follows one profile's user dictionary through its life: first taken from the profile, then
// replaced by a write, shown in listings, and dropped with the record.
TEST_F(StoreTest, UserDictionaryReplacesInternalDataInListings) {
  Dictionary profile = makeProfile("com.example.a", "U1");
  profile.set("internalData", Dictionary{{"_installPending", 1}});
  ASSERT_EQ(
      run(root(), kCommandInsert, {{"profile", profile}, {"userguid", std::string(kAlice)}}).status,
      0);
  // Identifier and user together name the dictionary; the profile's UUID plays no part in the
  // query.
  const Dictionary query{{"profileidentifier", "com.example.a"}, {"userguid", std::string(kAlice)}};
  // Before any command 8, the record's own user data is the profile's user dictionary.
  StoreCommandReply before = run(root(), kCommandUserDictionary, query);
  EXPECT_EQ(*before.reply.getDictionary("userdict"), (Dictionary{{"_installPending", 1}}));

  const Dictionary updated{{"_installedPayloadUUIDs", Array{"P1"}}};
  // A write is the same query with the new dictionary added, so the read below addresses exactly
  // what was written.
  Dictionary write = query;
  write.set("userdict", updated);
  ASSERT_EQ(run(root(), kCommandSetUserDictionary, write).status, 0);
  const StoreCommandReply read = run(root(), kCommandUserDictionary, query);
  EXPECT_EQ(*read.reply.getDictionary("userdict"), updated);
  const StoreCommandReply listed =
      run(root(), kCommandRecordsForUser, {{"userguid", std::string(kAlice)}});
  // The record was inserted with "_installPending", but the listing must show the written
  // dictionary instead. The old key is gone, so this is a replacement and not a merge.
  EXPECT_EQ(
      *listed.reply.getArray("profilesarray")->at(0).asDictionary()->getDictionary("internalData"),
      updated);

  // Deleting the profile drops its user dictionary; a later profile of that identifier starts
  // with its own.
  ASSERT_EQ(run(root(), kCommandDeleteRecords, {{"profilesarray", Array{profile}}}).status, 0);
  // The key is missing from the reply altogether; an empty dictionary would fail this check.
  EXPECT_EQ(run(root(), kCommandUserDictionary, query).reply.find("userdict"), nullptr);
  // This profile has no "internalData" of its own, so a dictionary left over from the deleted
  // record would become visible in the listing below.
  insert("com.example.a", "U2", kAlice);
  const StoreCommandReply after =
      run(root(), kCommandRecordsForUser, {{"userguid", std::string(kAlice)}});
  EXPECT_EQ(after.reply.getArray("profilesarray")->at(0).asDictionary()->find("internalData"),
            nullptr);
}

// Runs one deletion key per case against the same three records and compares what remains. Two
// records share identifier and UUID and differ in user, two share identifier and user and differ
// in UUID, so each part of the match is tested separately.
TEST_F(StoreTest, DeleteMatchesIdentifierUuidAndAssignedUser) {
  struct Case {
    const char* name;
    Dictionary key;
    std::vector<std::string> left;
  };
  // A null GUID leaves the field out of the key. That is different from naming a user: the
  // deletion then applies to every user's record with that identifier and UUID.
  auto key = [](const char* identifier, const char* uuid, const char* guid) {
    Dictionary d{{"PayloadIdentifier", identifier}, {"PayloadUUID", uuid}};
    if (guid != nullptr) d.set("assignedUserGUID", guid);
    return d;
  };
  const std::string a(kAlice), b(kBob);
  // "left" is what survives from a|U1|Alice, a|U1|Bob and a|U2|Alice, in that order. The exact key
  // for Alice's U1 leaves Bob's U1 and Alice's U2; the same key without a user leaves U2 alone.
  const std::vector<Case> cases = {
      {"exact",
       key("com.example.a", "U1", a.c_str()),
       {"com.example.a|U1|" + b, "com.example.a|U2|" + a}},
      {"other user only",
       key("com.example.a", "U1", b.c_str()),
       {"com.example.a|U1|" + a, "com.example.a|U2|" + a}},
      {"no user: every user", key("com.example.a", "U1", nullptr), {"com.example.a|U2|" + a}},
      {"uuid must match",
       key("com.example.a", "U9", a.c_str()),
       {"com.example.a|U1|" + a, "com.example.a|U1|" + b, "com.example.a|U2|" + a}},
      {"identifier must match",
       key("com.example.z", "U1", a.c_str()),
       {"com.example.a|U1|" + a, "com.example.a|U1|" + b, "com.example.a|U2|" + a}},
      {"no identifier matches nothing here",
       Dictionary{{"PayloadUUID", "U1"}},
       {"com.example.a|U1|" + a, "com.example.a|U1|" + b, "com.example.a|U2|" + a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store first, because the previous case's survivors would otherwise be counted in
    // this one.
    ASSERT_EQ(run(root(), kCommandRemoveStore, {}).status, 0);
    insert("com.example.a", "U1", kAlice);
    insert("com.example.a", "U1", kBob);
    insert("com.example.a", "U2", kAlice);
    // Status 0 is expected in every case, also where the key matches nothing: a deletion that
    // finds no record is not an error.
    ASSERT_EQ(run(root(), kCommandDeleteRecords, {{"profilesarray", Array{c.key}}}).status, 0);
    EXPECT_EQ(everything(), c.left);
  }
}

// Two records of the same identifier, UUID and user are told apart by their installation date
// alone. User data written for the first must stay with it when the second arrives, and a deletion
// must be able to name one of them.
TEST_F(StoreTest, RevisionsOfOneDocumentAreToldApartAndTheOlderKeepsItsUserData) {
  // The installed revision, with the user data written after it was installed.
  Dictionary first = makeProfile("com.example.a", "U1");
  // 100.5 and 200.25 are exact in binary floating point, so the dates can be compared with ==
  // after being stored and read back.
  first.set("installationDate", 100.5);
  first.set("internalData", Dictionary{{"_installPending", 1}});
  ASSERT_EQ(
      run(root(), kCommandInsert, {{"profile", first}, {"userguid", std::string(kAlice)}}).status,
      0);
  // Written before the second revision exists, so it belongs to the first and replaces its
  // "_installPending".
  const Dictionary kept{{"ProfileAccounts", Array{"acct"}}};
  ASSERT_EQ(run(root(), kCommandSetUserDictionary,
                {{"userdict", kept},
                 {"profileidentifier", "com.example.a"},
                 {"userguid", std::string(kAlice)}})
                .status,
            0);
  // A new revision of the same document, still pending.
  Dictionary second = first;
  // The copy keeps identifier, UUID and "internalData". With only the date changed, the insert
  // must add a second record and not overwrite the first.
  second.set("installationDate", 200.25);
  ASSERT_EQ(
      run(root(), kCommandInsert, {{"profile", second}, {"userguid", std::string(kAlice)}}).status,
      0);
  // Returns the user data listed for the record with this date, or nullopt when no such record is
  // listed. The second outcome is how the end of the test sees that a revision was deleted.
  auto userData = [&](double date) -> std::optional<Dictionary> {
    const StoreCommandReply r =
        run(root(), kCommandRecordsForUser, {{"userguid", std::string(kAlice)}});
    for (const Value& v : *r.reply.getArray("profilesarray")) {
      const Dictionary& d = *v.asDictionary();
      if (d.find("installationDate")->numberOr(0) != date) continue;
      Dictionary internal = *d.getDictionary("internalData");
      // The listing may add this mark to a pending record, depending on whether the installing
      // process still runs. It is removed so that the comparison sees the stored data alone.
      internal.erase("_installAbandoned");
      return internal;
    }
    return std::nullopt;
  };
  // The older revision still reads as installed, the newer as pending.
  EXPECT_EQ(userData(100.5), kept);
  // The newer record shows the data it arrived with, not the dictionary written earlier under the
  // same identifier and user.
  EXPECT_EQ(userData(200.25), (Dictionary{{"_installPending", 1}}));

  // A deletion that carries the date takes that record alone.
  Dictionary newer = makeProfile("com.example.a", "U1");
  // Without the date, this key would match both revisions, since they share identifier, UUID and
  // user.
  newer.set("installationDate", 200.25);
  newer.set("assignedUserGUID", std::string(kAlice));
  ASSERT_EQ(run(root(), kCommandDeleteRecords, {{"profilesarray", Array{newer}}}).status, 0);
  EXPECT_EQ(userData(100.5), kept);
  EXPECT_EQ(userData(200.25), std::nullopt);
}

// The mark depends on two things at once: the record is still pending and the process that
// inserted it no longer exists. The three cases change one of them at a time.
TEST_F(StoreTest, APendingRecordWhoseInstallerIsGoneIsListedAsAbandoned) {
  const pid_t gone = ::fork();
  // The child leaves through _Exit, so it runs neither exit handlers nor the rest of the tests.
  if (gone == 0) std::_Exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  // The child has to be waited for: until then it remains as a zombie and its process ID still
  // exists.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);

  struct Case {
    const char* what;
    pid_t installer;
    bool pending;
    bool abandoned;
  };
  // The last case has the same dead installer as the second but no pending mark, so a finished
  // installation is not called abandoned merely because its process has ended.
  const Case cases[] = {
      {"the installer runs", ::getpid(), true, false},
      {"the installer is gone", gone, true, true},
      {"a finished installation", gone, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run(root(), kCommandRemoveStore, {}).status, 0);
    Dictionary profile = makeProfile("com.example.p", "P1");
    if (c.pending) profile.set("internalData", Dictionary{{"_installPending", 1}});
    // The store learns who the installer is from the calling process's ID, so changing it here is
    // enough to insert on behalf of the ended child.
    Caller installer = root();
    installer.pid = c.installer;
    ASSERT_EQ(run(installer, kCommandInsert,
                  {{"profile", profile}, {"userguid", std::string(kComputerLevel)}})
                  .status,
              0);
    const StoreCommandReply r = run(root(), kCommandAllRecords, {{"wantcomputerprofiles", true}});
    const Dictionary& listed = *r.reply.getArray("profilesarray")->at(0).asDictionary();
    const Dictionary* internal = listed.getDictionary("internalData");
    // The presence of the key is what counts, not its value. A record without "internalData", as
    // in the third case, is not abandoned.
    const bool abandoned = internal != nullptr && internal->contains("_installAbandoned");
    EXPECT_EQ(abandoned, c.abandoned);
  }
}

// One record in each store; emptying selector 0 must leave the one under selector 1 in place.
TEST_F(StoreTest, RemoveStoreEmptiesOnlyItsStore) {
  insert("com.example.a", "U1", kAlice);
  insert("P1", "P1", "com.example.app", 1);
  ASSERT_EQ(run(root(), kCommandRemoveStore, {}).status, 0);
  EXPECT_TRUE(everything().empty());
  EXPECT_EQ(everything(1).size(), 1u);
}

// The provisioning store takes the same commands, but "userguid" holds an application identifier
// there instead of a user's GUID.
TEST_F(StoreTest, ProvisioningStoreIsListedByApplicationIdentifier) {
  Dictionary profile = makeProfile("P1", "P1");
  ASSERT_EQ(
      run(root(), kCommandInsert,
          {{"profile", profile}, {"username", "com.example.app"}, {"userguid", "com.example.app"}},
          1)
          .status,
      0);
  insert("P2", "P2", "com.example.other", 1);
  EXPECT_EQ(identifiers(run(root(), kCommandRecordsForUser, {{"userguid", "com.example.app"}}, 1)),
            (std::vector<std::string>{"P1"}));
  EXPECT_EQ(identifiers(run(root(), kCommandRecordsWithIdentifier,
                            {{"profileidentifier", "P2"}, {"userguid", "com.example.other"}}, 1)),
            (std::vector<std::string>{"P2"}));
  // Provisioning records are kept as they arrived, without user fields.
  const StoreCommandReply all = run(root(), kCommandAllRecords, {}, 1);
  // The insert named both "username" and "userguid", which the profile store would have written
  // into the record. Here they only file it.
  EXPECT_EQ(all.reply.getArray("profilesarray")->at(0).asDictionary()->find("assignedUserGUID"),
            nullptr);
  // A deletion without a user matches whatever application the record is filed under.
  ASSERT_EQ(run(root(), kCommandDeleteRecords, {{"profilesarray", Array{profile}}}, 1).status, 0);
  // The deletion key is the profile itself, which names no application. P1 is found all the same,
  // and P2 stays.
  EXPECT_EQ(everything(1), (std::vector<std::string>{"P2|P2|-"}));
}

// Identifiers that would go wrong if they were pasted into SQL text, used as a pattern or cut at a
// zero byte. Each must come back unchanged and find its own record alone.
TEST_F(StoreTest, IdentifiersAreMatchedExactlyByteForByte) {
  // The length 10 keeps the embedded zero byte: three letters, the zero and six more. Without it
  // the string would end after "nul".
  const std::vector<std::string> tricky = {
      "a'b", "a%", "a_c", "a\"; DROP TABLE records; --", std::string("nul\0inside", 10), "ünïcødé"};
  for (const std::string& identifier : tricky) {
    insert(identifier, "U-" + identifier, kAlice);
  }
  // As an SQL pattern, "a_c" would also match "abc" and "a%" would match several of these, so the
  // queries below would return more than one record.
  insert("abc", "U-abc", kAlice);
  for (const std::string& identifier : tricky) {
    SCOPED_TRACE(identifier);
    StoreCommandReply r =
        run(root(), kCommandRecordsWithIdentifier, {{"profileidentifier", identifier}});
    ASSERT_EQ(r.reply.getArray("profilesarray")->size(), 1u);
    EXPECT_EQ(
        *r.reply.getArray("profilesarray")->at(0).asDictionary()->getString("PayloadIdentifier"),
        identifier);
  }
  // The six tricky identifiers and "abc" make seven records: none was merged with another, and the
  // quoted DROP TABLE was kept as text.
  EXPECT_EQ(everything().size(), tricky.size() + 1);
}

// A caller other than the super-user: its own records, reads of the device's, nothing else.
TEST_F(StoreTest, RightsOfAnOrdinaryCaller) {
  // One record for each kind of owner: the caller, another user and the device, with a
  // provisioning record in the second store.
  insert("com.example.mine", "M1", kAlice);
  insert("com.example.bobs", "B1", kBob);
  insert("com.example.dev", "D1", kComputerLevel);
  insert("P1", "P1", "com.example.app", 1);
  const std::string a(kAlice), b(kBob), dev(kComputerLevel);

  struct Case {
    const char* name;
    std::int32_t command;
    std::int32_t selector;
    Dictionary request;
    std::int32_t status;
  };
  // Requests that are well formed but reach past the caller's rights, so the status must be "not
  // permitted" and not "bad request".
  const std::vector<Case> cases = {
      {"remove store", kCommandRemoveStore, 0, {}, kStatusNotPermitted},
      {"insert for another user",
       kCommandInsert,
       0,
       {{"profile", makeProfile("x", "X")}, {"userguid", b}},
       kStatusNotPermitted},
      {"insert for the device",
       kCommandInsert,
       0,
       {{"profile", makeProfile("x", "X")}, {"userguid", dev}},
       kStatusNotPermitted},
      {"insert claiming another assigned user",
       kCommandInsert,
       0,
       {{"profile",
         [&] {
           // The request names Alice, but the profile inside it names Bob. As the store keeps an
           // assigned user that the profile brings, checking "userguid" alone would let the record
           // through under Bob's name.
           Dictionary p = makeProfile("x", "X");
           p.set("assignedUserGUID", b);
           return p;
         }()},
        {"userguid", a}},
       kStatusNotPermitted},
      {"delete another user's record",
       kCommandDeleteRecords,
       0,
       {{"profilesarray", Array{Dictionary{{"PayloadIdentifier", "com.example.bobs"},
                                           {"PayloadUUID", "B1"},
                                           {"assignedUserGUID", b}}}}},
       kStatusNotPermitted},
      {"delete a device record",
       kCommandDeleteRecords,
       0,
       {{"profilesarray", Array{Dictionary{{"PayloadIdentifier", "com.example.dev"},
                                           {"PayloadUUID", "D1"},
                                           {"assignedUserGUID", dev}}}}},
       kStatusNotPermitted},
      {"list another user", kCommandRecordsForUser, 0, {{"userguid", b}}, kStatusNotPermitted},
      {"identifier under another user",
       kCommandRecordsWithIdentifier,
       0,
       {{"profileidentifier", "com.example.bobs"}, {"userguid", b}},
       kStatusNotPermitted},
      {"user data of another user",
       kCommandSetUserDictionary,
       0,
       {{"userdict", Dictionary{}}, {"profileidentifier", "com.example.bobs"}, {"userguid", b}},
       kStatusNotPermitted},
      {"user data of the device",
       kCommandSetUserDictionary,
       0,
       {{"userdict", Dictionary{}}, {"profileidentifier", "com.example.dev"}, {"userguid", dev}},
       kStatusNotPermitted},
      {"read another user's user data",
       kCommandUserDictionary,
       0,
       {{"profileidentifier", "com.example.bobs"}, {"userguid", b}},
       kStatusNotPermitted},
      {"insert a provisioning profile",
       kCommandInsert,
       1,
       {{"profile", makeProfile("P9", "P9")}, {"userguid", a}},
       kStatusNotPermitted},
      {"remove the provisioning store", kCommandRemoveStore, 1, {}, kStatusNotPermitted},
  };
  // Taken by the super-user from both stores, so that a refused command can be shown to have
  // changed neither.
  const std::vector<std::string> before = everything();
  const std::vector<std::string> beforeProvisioning = everything(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the "refused" message has to come from this command and not
    // from an earlier one.
    platform::LogCapture capture;
    StoreCommandReply r = run(alice(), c.command, c.request, c.selector);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(capture.contains("refused"));
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(everything(1), beforeProvisioning);
  }

  // What it may do.
  EXPECT_EQ(identifiers(run(alice(), kCommandAllRecords, {{"wantcomputerprofiles", true}})),
            (std::vector<std::string>{"com.example.mine", "com.example.dev"}));
  EXPECT_EQ(identifiers(run(alice(), kCommandRecordsForUser,
                            {{"userguid", a}, {"wantcomputerprofiles", true}})),
            (std::vector<std::string>{"com.example.mine", "com.example.dev"}));
  EXPECT_EQ(identifiers(run(alice(), kCommandRecordsWithIdentifier,
                            {{"profileidentifier", "com.example.bobs"}})),
            std::vector<std::string>{})
      << "an identifier listing without a user shows only what the caller may read";
  // The device's records may be read by naming the device outright, although inserting or deleting
  // under the same GUID is refused above.
  EXPECT_EQ(identifiers(run(alice(), kCommandRecordsForUser, {{"userguid", dev}})),
            (std::vector<std::string>{"com.example.dev"}));
  // Reading the provisioning store is allowed too; the cases above refuse inserting into it and
  // removing it.
  EXPECT_EQ(identifiers(run(alice(), kCommandAllRecords, {}, 1)), (std::vector<std::string>{"P1"}));
  EXPECT_EQ(
      run(alice(), kCommandInsert, {{"profile", makeProfile("new", "N1")}, {"userguid", a}}).status,
      0);
  // A deletion without a user reaches only the caller's own records.
  EXPECT_EQ(run(alice(), kCommandDeleteRecords,
                {{"profilesarray", Array{Dictionary{{"PayloadIdentifier", "com.example.mine"},
                                                    {"PayloadUUID", "M1"}}}}})
                .status,
            0);
  // "M1" is gone and the new record is filed under Alice's GUID, while Bob's and the device's
  // records are untouched.
  EXPECT_EQ(everything(), (std::vector<std::string>{"com.example.bobs|B1|" + b,
                                                    "com.example.dev|D1|" + dev, "new|N1|" + a}));

  // A caller whose account could not be found has no rights at all.
  Caller unknown = alice();
  // The other fields still describe an ordinary user, so the missing GUID alone accounts for the
  // refusals, in the provisioning store as well.
  unknown.userGuid.clear();
  EXPECT_EQ(run(unknown, kCommandAllRecords, {}).status, kStatusNotPermitted);
  EXPECT_EQ(run(unknown, kCommandAllRecords, {}, 1).status, kStatusNotPermitted);
}

// Requests of the wrong shape, sent as the super-user so that missing rights cannot be the reason
// for the refusal. The one stored record shows whether part of a request was carried out.
TEST_F(StoreTest, BadRequestsChangeNothing) {
  insert("com.example.a", "U1", kAlice);
  const std::vector<std::string> before = everything();
  struct Case {
    const char* name;
    std::int32_t command;
    std::int32_t selector;
    Dictionary request;
  };
  // In "delete with a non-dictionary" the first key is valid and matches the stored record. That
  // record must survive, so the whole array is checked before anything is deleted.
  const std::vector<Case> cases = {
      {"unknown command", 3, 0, {}},
      {"unknown store", kCommandAllRecords, 2, {}},
      {"insert without profile", kCommandInsert, 0, {{"userguid", std::string(kAlice)}}},
      {"insert with a string profile",
       kCommandInsert,
       0,
       {{"profile", "x"}, {"userguid", std::string(kAlice)}}},
      {"insert without any user", kCommandInsert, 0, {{"profile", makeProfile("x", "X")}}},
      {"insert with a numeric GUID",
       kCommandInsert,
       0,
       {{"profile", makeProfile("x", "X")}, {"userguid", 5}}},
      {"oversized GUID",
       kCommandInsert,
       0,
       {{"profile", makeProfile("x", "X")}, {"userguid", std::string(5000, 'g')}}},
      {"delete without array", kCommandDeleteRecords, 0, {}},
      {"delete with a non-dictionary",
       kCommandDeleteRecords,
       0,
       {{"profilesarray",
         Array{Dictionary{{"PayloadIdentifier", "com.example.a"}, {"PayloadUUID", "U1"}}, "x"}}}},
      {"delete with a numeric UUID",
       kCommandDeleteRecords,
       0,
       {{"profilesarray",
         Array{Dictionary{{"PayloadIdentifier", "com.example.a"}, {"PayloadUUID", 1}}}}}},
      {"user data without identifier",
       kCommandSetUserDictionary,
       0,
       {{"userdict", Dictionary{}}, {"userguid", std::string(kAlice)}}},
      {"user data that is not a dictionary",
       kCommandSetUserDictionary,
       0,
       {{"userdict", Array{}},
        {"profileidentifier", "com.example.a"},
        {"userguid", std::string(kAlice)}}},
      {"identifier listing without identifier", kCommandRecordsWithIdentifier, 0, {}},
      {"want-computer flag of the wrong kind",
       kCommandRecordsForUser,
       0,
       {{"wantcomputerprofiles", "yes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(root(), c.command, c.request, c.selector).status, kStatusBadRequest);
    EXPECT_EQ(everything(), before);
  }

  // Too many records named in one deletion is refused before any is looked at.
  Array many(kMaxDeleteKeys + 1,
             Value(Dictionary{{"PayloadIdentifier", "com.example.a"}, {"PayloadUUID", "U1"}}));
  // One key over the limit. Each key would match the stored record, so its survival shows that
  // none of them was acted on.
  EXPECT_EQ(run(root(), kCommandDeleteRecords, {{"profilesarray", many}}).status,
            kStatusBadRequest);
  EXPECT_EQ(everything(), before);
}

// Uses the form of runStoreCommand that takes the request as encoded bytes, where decoding can
// fail before there is a dictionary to look at.
TEST_F(StoreTest, RequestBytes) {
  // Starts with the binary property list header, so it is recognised as that format, but what
  // follows is far too short to be one.
  const std::vector<std::uint8_t> garbage = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
  EXPECT_EQ(runStoreCommand(*stores_, root(), kCommandAllRecords, 0, garbage).status,
            kStatusBadRequest);
  // A valid property list whose top level is an array. It decodes, but a request has to be a
  // dictionary.
  auto array = plist::writeBinary(Value(Array{}));
  EXPECT_EQ(runStoreCommand(*stores_, root(), kCommandAllRecords, 0, *array).status,
            kStatusBadRequest);
  // No bytes at all stand for the empty request.
  StoreCommandReply empty =
      runStoreCommand(*stores_, root(), kCommandAllRecords, 0, std::span<const std::uint8_t>());
  EXPECT_EQ(empty.status, 0);
  // The store holds no records, yet the reply still carries the array: an empty listing is an
  // empty array, not a missing key.
  EXPECT_NE(empty.reply.getArray("profilesarray"), nullptr);
  // Any form is read.
  auto xml = plist::writeXml(Value(Dictionary{{"wantcomputerprofiles", true}}));
  EXPECT_EQ(runStoreCommand(*stores_, root(), kCommandAllRecords, 0, *xml).status, 0);
}

// The inner block closes the first set of stores before the folder is opened again, so the record
// can come only from the files.
TEST(StoreFileTest, RecordsSurviveReopening) {
  qb::testing::TempDir dir;
  {
    auto stores = Stores::open(dir.path().string());
    ASSERT_TRUE(stores);
    ASSERT_EQ(runStoreCommand(**stores, root(), kCommandInsert, 0,
                              Dictionary{{"profile", makeProfile("a", "U1")},
                                         {"userguid", std::string(kAlice)}})
                  .status,
              0);
  }
  auto stores = Stores::open(dir.path().string());
  ASSERT_TRUE(stores);
  EXPECT_EQ(*(*stores)->profiles().recordCount(), 1);
  auto records = (*stores)->profiles().recordsForUser(kAlice, false);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(*records->at(0).profile.getString("PayloadUUID"), "U1");
}

// A machine may hold the profile store under the name earlier agents gave it, and an agent that was
// killed leaves the latest writes in the log beside it. Both move to the current name.
TEST(StoreFileTest, AStoreUnderItsFormerNameIsMovedWithItsLog) {
  namespace fs = std::filesystem;
  // Two folders: "running" holds the store while it is open, and "machine" receives the copy that
  // the code under test then finds.
  qb::testing::TempDir running;
  qb::testing::TempDir machine;
  const fs::path former = running.path() / std::string(Stores::kFormerProfilesFile);
  {
    auto store = ProfileStore::open(former.string(), StoreSelector::Profiles);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->insert(makeProfile("a", "U1"), std::nullopt, kAlice));
    // Copied while the store is open: what a killed agent leaves, the record in the log only.
    ASSERT_TRUE(fs::exists(former.string() + "-wal"));
    // The database, its write-ahead log and the log's shared-memory file belong together. Copying
    // the first alone would leave the newest record behind.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(former.string() + suffix,
                    machine.path() / (std::string(Stores::kFormerProfilesFile) + suffix));
    }
  }

  // The copied record was still in the log, so finding it below proves that the log was moved
  // along with the database. Moving the main file alone would lose it.
  auto stores = Stores::open(machine.path().string());
  ASSERT_TRUE(stores) << stores.error().message();
  auto records = (*stores)->profiles().recordsForUser(kAlice, false);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(*records->at(0).profile.getString("PayloadUUID"), "U1");
  EXPECT_EQ((*stores)->profiles().path(),
            (machine.path() / std::string(Stores::kProfilesFile)).string());
  // The former names must be gone, companions included: this was a move, not a copy.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(machine.path() / (std::string(Stores::kFormerProfilesFile) + suffix)))
        << suffix;
  }
  // Closes the stores, so the next open starts from the files as an agent does after a restart.
  stores->reset();

  // Once a store has the current name, a file under the former one is nobody's: left alone.
  qb::testing::writeFile(machine.path() / std::string(Stores::kFormerProfilesFile), "stale");
  auto reopened = Stores::open(machine.path().string());
  ASSERT_TRUE(reopened) << reopened.error().message();
  // The count still comes from the store under the current name. "stale" is no database, so
  // replacing the store with it could not give one record.
  EXPECT_EQ(*(*reopened)->profiles().recordCount(), 1);
  EXPECT_TRUE(fs::exists(machine.path() / std::string(Stores::kFormerProfilesFile)));
}

// Each case puts something unsuitable where the profile store belongs, and opening must fail
// instead of using or replacing it.
TEST(StoreFileTest, UnsafeOrDamagedFilesAreRefused) {
  struct Case {
    const char* name;
    // Receives the path where the store is expected and the folder around it, where a case may put
    // the other end of a link.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)>
        prepare;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const auto& file, const auto& dir) {
         // The link's target does not exist. Opening through the link could create it, which is
         // what the check for "elsewhere" at the end looks for.
         std::filesystem::create_symlink(dir / "elsewhere", file);
       }},
      {"second hard link",
       [](const auto& file, const auto& dir) {
         // The file is empty, which SQLite accepts as a new database, so the refusal has to come
         // from the second link and not from the contents.
         qb::testing::writeFile(dir / "other", "");
         std::filesystem::create_hard_link(dir / "other", file);
       }},
      {"not a database",
       [](const auto& file, const auto&) { qb::testing::writeFile(file, std::string(8192, 'z')); }},
      {"a folder", [](const auto& file, const auto&) { std::filesystem::create_directory(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::TempDir dir;
    const auto file = dir.path() / std::string(Stores::kProfilesFile);
    c.prepare(file, dir.path());
    EXPECT_FALSE(Stores::open(dir.path().string()));
    // Refusing is not enough: the attempt must not have created a file through the link either. In
    // the other cases nothing makes this name, so the check simply holds.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  }
}

}  // namespace
}  // namespace qb::agentd
