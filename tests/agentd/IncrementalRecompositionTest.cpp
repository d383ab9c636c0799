// Recomposition from what changed: after any sequence of installations, replacements, removals
// and finished installations, the managed-preference files are those a composition of the whole
// store gives.
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FileSideFixture.h"
#include "agentd/FileRoutines.h"
#include "agentd/Recomposition.h"
#include "agentd/Store.h"
#include "platform/sqlite/Sqlite.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

// Records are keyed by this GUID while the files sit in a folder named after the account, so a
// test of the user level needs both names to resolve to the same person.
constexpr std::string_view kAlice = "GUID-ALICE";

// The files of `folder` named like preference domains, with their contents.
std::map<std::string, Value> domainFiles(const stdfs::path& folder) {
  // A plist that fails to parse is reported as a test failure and left out of the map, so the
  // comparison that follows still runs on the other files.
  std::map<std::string, Value> files;
  // The folder may not exist before anything has been composed, and directory_iterator would throw
  // on it; no folder counts as no files.
  if (!stdfs::exists(folder)) return files;
  // The iterator doesn't descend, so reading the computer-level folder leaves out the alice folder
  // inside it. The stem drops just the last extension: org.example.a.plist becomes org.example.a.
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".plist") continue;
    auto value = plist::read(qb::testing::readFile(entry.path()));
    EXPECT_TRUE(value) << entry.path();
    if (value) files.emplace(entry.path().stem().string(), *value);
  }
  return files;
}

// Holds a store in a temporary folder and the services a recomposition reads it through. The
// expected files are computed separately, by composing the stored records in full, so a change
// that the incremental path misses shows up as a difference.
class IncrementalRecompositionTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    auto opened = Stores::open(storeDir_.path().string(), {.durable = false});
    ASSERT_TRUE(opened) << opened.error().message();
    stores_ = std::move(*opened);
    source_ = std::make_unique<StoreProfileSource>(stores_->profiles());
    services_.profiles = source_.get();
    // Resolves alice alone; other names come back as no account.
    services_.lookupUser = [](std::string_view name) -> std::optional<AccountIdentity> {
      if (name == "alice") return AccountIdentity{1000, std::string(kAlice)};
      return std::nullopt;
    };
  }

  ProfileStore& store() { return stores_->profiles(); }

  // Recomposes for alice when user is true, and with an empty user name for the computer level
  // otherwise. The result is a status the tests expect to be 0.
  std::int32_t recompose(bool user) {
    return recomposeManagedPreferences(services_, {0, 0, user ? "alice" : "", "UUID"});
  }

  // What composing every finished record of `guid` gives, as the files would hold it.
  std::map<std::string, Value> expectedFor(std::string_view guid) {
    auto records = store().recordsForUser(guid, false);
    EXPECT_TRUE(records);
    std::vector<Dictionary> finished;
    for (const StoredRecord& record : *records) {
      // A record without internalData counts as finished. The tests that insert plain documents
      // rely on this, since their records have no pending mark to clear.
      const Dictionary* internal = record.profile.getDictionary("internalData");
      if (internal != nullptr && internal->find("_installPending") != nullptr) continue;
      finished.push_back(record.profile);
    }
    std::map<std::string, Value> out;
    // Each composed dictionary is turned into a Value so that the map compares directly with what
    // domainFiles reads back.
    for (auto& [domain, keys] : composeManagedPreferences(finished)) out.emplace(domain, keys);
    return out;
  }

  // Checks both levels at once, so it holds only when neither has changes waiting to be composed.
  void expectComposedWhole() {
    EXPECT_EQ(domainFiles(managed()), expectedFor("_computerlevel"));
    EXPECT_EQ(domainFiles(managed() / "alice"), expectedFor(kAlice));
  }

  // Members are destroyed in reverse order, so source_, built on stores_->profiles(), goes before
  // stores_, and the folder goes last.
  qb::testing::TempDir storeDir_;
  std::unique_ptr<Stores> stores_;
  std::unique_ptr<StoreProfileSource> source_;
  RecompositionServices services_;
};

// A random document: one or two payloads over a few shared domains, each a domain payload or a
// custom-preferences payload, with keys that collide between profiles.
Dictionary randomProfile(std::mt19937& random, const std::string& identifier, int serial) {
  static const char* kDomains[] = {"org.example.a", "org.example.b", "org.example.c",
                                   "com.zorvane.dock"};
  static const char* kKeys[] = {"k1", "k2", "k3"};
  // Gives 0 to n - 1. The sequence of mt19937 is fixed by the standard and a plain remainder keeps
  // it so, which lets a failing seed and step be replayed.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  Array payloads;
  const int count = 1 + pick(2);
  for (int i = 0; i < count; ++i) {
    Dictionary keys;
    // The bound is drawn again on each pass: k = 0 always runs, k = 1 runs half the time and k = 2
    // never does. With serial 7 the values are 70 and perhaps 71, so a wrong value in a file tells
    // which profile it came from. Both passes may pick the same key.
    for (int k = 0; k < 1 + pick(2); ++k) keys.set(kKeys[pick(3)], serial * 10 + k);
    const std::string domain = kDomains[pick(4)];
    Dictionary payload{{"PayloadUUID", "P-" + std::to_string(serial) + "-" + std::to_string(i)},
                       {"PayloadIdentifier", "p"}};
    // The two shapes put the settings in different places: here the domain is the payload type and
    // the keys lie beside the Payload entries, below the domain is a key inside PayloadContent.
    if (pick(2) == 0) {
      payload.set("PayloadType", domain);
      for (const auto& entry : keys) payload.set(entry.key, entry.value);
    } else {
      Dictionary content{{domain, keys}};
      // One custom payload in three also names a domain drawn afresh, so a single payload can
      // touch two domains; the draw may also hit the same domain again.
      if (pick(3) == 0) content.set(kDomains[pick(4)], Dictionary{{"extra", serial}});
      payload.set("PayloadType", std::string(kQBCustomPreferencesPayloadType));
      payload.set("PayloadContent", content);
    }
    payloads.emplace_back(std::move(payload));
  }
  // Every generated document starts with the pending mark, so expectedFor leaves it out until the
  // mark is gone.
  return Dictionary{{"PayloadIdentifier", identifier},
                    {"PayloadUUID", "UUID-" + std::to_string(serial)},
                    {"PayloadType", "Configuration"},
                    {"PayloadContent", std::move(payloads)},
                    {"internalData", Dictionary{{"_installPending", 1}}}};
}

TEST_F(IncrementalRecompositionTest, RandomChangesComposeAsTheWholeStoreDoes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The seeds share one store and one set of folders. Files composed under the previous seed are
    // still on disk here, so the first recompositions must also clear those away.
    ASSERT_TRUE(store().removeAll());
    std::mt19937 random(seed);
    int serial = 0;
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const bool user = random() % 2 == 0;
      const std::string guid = user ? std::string(kAlice) : "_computerlevel";
      // Just five identifiers over 60 steps, so that replacements, removals and repeated writes
      // often meet an existing record.
      const std::string identifier = "org.example.profile" + std::to_string(random() % 5);
      // Read before the change, so in the replacement case the list holds the earlier revisions
      // and not the one about to be inserted.
      auto stored = store().recordsWithIdentifier(identifier, std::string_view(guid));
      ASSERT_TRUE(stored);
      switch (random() % 4) {
        case 0:
        case 1: {
          // An installation, a replacement when the identifier is there: inserted pending,
          // mostly finished, then the revisions it replaces go.
          ASSERT_TRUE(store().insert(randomProfile(random, identifier, ++serial), "alice", guid));
          // About one installation in five stays pending. Its predecessors are removed all the
          // same, so the identifier then contributes nothing until a later step writes its user
          // data.
          if (random() % 5 != 0) {
            ASSERT_TRUE(store().setUserDictionary(identifier, guid, Dictionary{{"done", serial}}));
          }
          std::vector<RecordKey> old;
          // The generated documents carry no installationDate, so the keys built here depend on
          // the store having added one at insertion.
          for (const StoredRecord& record : *stored) {
            old.push_back({identifier, *record.profile.getString("PayloadUUID"), guid,
                           record.profile.find("installationDate")->numberOr(0)});
          }
          ASSERT_TRUE(store().remove(old));
          break;
        }
        case 2: {
          // A removal of every revision of the identifier.
          std::vector<RecordKey> keys;
          // Unlike the replacement above, these keys give no installation date. When nothing is
          // stored the list is empty, and removing nothing must succeed too.
          for (const StoredRecord& record : *stored) {
            keys.push_back({identifier, *record.profile.getString("PayloadUUID"), guid, {}});
          }
          ASSERT_TRUE(store().remove(keys));
          break;
        }
        default:
          // User data written again: an unfinished installation finishes, or the data changes.
          ASSERT_TRUE(store().setUserDictionary(identifier, guid, Dictionary{{"n", step}}));
          break;
      }
      // Now and then a change is left for a later recomposition, as after an installation whose
      // payloads the plug-ins handled all.
      if (random() % 4 == 0) continue;
      ASSERT_EQ(recompose(user), 0);
      // A computer-level run says nothing about alice, whose changes may still be waiting from a
      // skipped step. A user run is expected to bring both levels up to date, including
      // computer-level changes skipped earlier.
      if (!user) {
        EXPECT_EQ(domainFiles(managed()), expectedFor("_computerlevel"));
      } else {
        expectComposedWhole();
      }
    }
    // Picks up whatever the last steps left uncomposed, at both levels.
    ASSERT_EQ(recompose(true), 0);
    expectComposedWhole();
  }
}

TEST_F(IncrementalRecompositionTest, OnlyChangedDomainsAreReadAndWritten) {
  const auto domainPayload = [](std::string domain, int value) {
    return Value(Dictionary{{"PayloadType", std::move(domain)},
                            {"PayloadUUID", "P" + std::to_string(value)},
                            {"k", value}});
  };
  ASSERT_TRUE(
      store().insert(Dictionary{{"PayloadIdentifier", "one"},
                                {"PayloadUUID", "U1"},
                                {"PayloadContent", Array{domainPayload("org.example.a", 1)}}},
                     std::nullopt, "_computerlevel"));
  ASSERT_EQ(recompose(false), 0);  // a new store composes everything once
  // A successful recomposition must use up the recorded changes; otherwise the next check would
  // see org.example.a as well.
  auto settled = store().changedDomains("_computerlevel");
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->all);
  EXPECT_TRUE(settled->domains.empty());

  // A file the agent does not compose now stays until everything is composed again.
  qb::testing::writeFile(managed() / "org.example.stale.plist", "<plist/>");
  ASSERT_TRUE(
      store().insert(Dictionary{{"PayloadIdentifier", "two"},
                                {"PayloadUUID", "U2"},
                                {"PayloadContent", Array{domainPayload("org.example.b", 2)}}},
                     std::nullopt, "_computerlevel"));
  auto changed = store().changedDomains("_computerlevel");
  ASSERT_TRUE(changed);
  // org.example.a was settled by the first recomposition, so the second insertion alone is listed.
  EXPECT_EQ(changed->domains, (DomainSet{"org.example.b"}));
  auto contributing = store().recordsForDomains("_computerlevel", changed->domains);
  ASSERT_TRUE(contributing);
  ASSERT_EQ(contributing->size(), 1u);
  EXPECT_EQ(*contributing->front().profile.getString("PayloadIdentifier"), "two");

  ASSERT_EQ(recompose(false), 0);
  // Existence is checked by name, without parsing the stale file.
  EXPECT_TRUE(stdfs::exists(managed() / "org.example.b.plist"));
  EXPECT_TRUE(stdfs::exists(managed() / "org.example.stale.plist"));

  // Emptying the store composes everything again: every file goes.
  ASSERT_TRUE(store().removeAll());
  ASSERT_EQ(recompose(false), 0);
  EXPECT_TRUE(domainFiles(managed()).empty());
}

// A store written by the agent of the previous schema keeps its records and has every user's
// managed preferences composed whole once.
TEST_F(IncrementalRecompositionTest, AStoreOfTheFormerSchemaIsUpgraded) {
  // The store is let go before its file is replaced. Until services_.profiles is set again below
  // it points at a destroyed source, so nothing may recompose in between.
  stores_.reset();
  source_.reset();
  const std::string path = storeDir_.path().string() + "/" + std::string(Stores::kProfilesFile);
  stdfs::remove(path);
  {
    // The block closes the statement and the database before the store opens the same file.
    auto db = platform::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(R"sql(
      CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, user_guid TEXT NOT NULL,
        user_name TEXT, identifier TEXT, uuid TEXT, profile BLOB NOT NULL,
        installer_pid INTEGER, installer_start INTEGER);
      CREATE INDEX records_by_user ON records (user_guid);
      CREATE INDEX records_by_identifier ON records (identifier, user_guid);
      CREATE TABLE user_data (identifier TEXT NOT NULL, user_guid TEXT NOT NULL,
        dictionary BLOB NOT NULL, PRIMARY KEY (identifier, user_guid)) WITHOUT ROWID;
      PRAGMA user_version = 2;)sql"));
    auto insert = db->prepare(
        "INSERT INTO records (user_guid, identifier, uuid, profile) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert);
    const Dictionary record{
        {"PayloadIdentifier", "old"},
        {"PayloadUUID", "U-OLD"},
        {"installationDate", 1.0},
        {"PayloadContent",
         Array{Value(
             Dictionary{{"PayloadType", "org.example.kept"}, {"PayloadUUID", "P"}, {"k", 1}})}}};
    const auto blob = plist::writeBinary(Value(record));
    ASSERT_TRUE(blob);
    (void)insert->bindText(1, kAlice);
    (void)insert->bindText(2, "old");
    (void)insert->bindText(3, "U-OLD");
    (void)insert->bindBlob(4, *blob);
    ASSERT_TRUE(insert->run());
  }
  // No record contributes to this domain, so the file disappears only if alice's folder is
  // composed whole.
  qb::testing::writeFile(managed() / "alice/org.example.gone.plist", "<plist/>");

  auto opened = Stores::open(storeDir_.path().string(), {.durable = false});
  ASSERT_TRUE(opened) << opened.error().message();
  stores_ = std::move(*opened);
  source_ = std::make_unique<StoreProfileSource>(stores_->profiles());
  services_.profiles = source_.get();

  auto records = store().recordsForUser(kAlice, false);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  auto changed = store().changedDomains(kAlice);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->all);
  // The tables written above have no column for domains, so the upgrade has to find them in the
  // stored profile itself.
  auto contributing = store().recordsForDomains(kAlice, DomainSet{"org.example.kept"});
  ASSERT_TRUE(contributing);
  EXPECT_EQ(contributing->size(), 1u);

  ASSERT_EQ(recompose(true), 0);
  // The exact match proves two things: the stale file is gone, and the payload's own PayloadType
  // and PayloadUUID stay out of the preferences.
  EXPECT_EQ(domainFiles(managed() / "alice"),
            (std::map<std::string, Value>{{"org.example.kept", Value(Dictionary{{"k", 1}})}}));
  // Read through a separate connection, so the number is what the file holds: 2 as written above,
  // 3 after the upgrade.
  auto version = platform::sqlite::Database::open(path)->queryInt64("PRAGMA user_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 3);
}

}  // namespace
}  // namespace qb::agentd
