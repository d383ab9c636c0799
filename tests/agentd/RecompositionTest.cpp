/*
 * Checks how installed profiles are merged into one settings dictionary per preference domain, and
 * how the agent turns the result into plist files and notifications. The first tests take the
 * parts without side effects: the rules for domain names and the merge, where the installation
 * date decides and not the order in the store. The fixture then runs whole recompositions on a
 * table of profiles keyed by GUID, with lookups, logged-in users and posting replaced by lambdas
 * that read and fill its fields. A recomposition checks the caller, reads the store, writes and
 * clears domain files, and then posts who is affected. The last tests put a real notification bus
 * and a substitute user directory in place of those lambdas.
 */
#include "agentd/Recomposition.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FileSideFixture.h"
#include "agentd/AgentFolders.h"
#include "agentd/DirectoryAccounts.h"
#include "agentd/Notifications.h"
#include "platform/base/ScopedOverride.h"
#include "platform/notify/NotificationCenter.h"
#include "support/FakeUserDirectory.h"
#include "support/PrivateSystemBus.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

// The dictionary is taken by value and extended with the descriptive keys that a merge has to
// filter out again. The UUID comes from the number of keys at that moment: one setting plus
// PayloadType makes 2, hence "U-2". Payloads of equal size share it, so it is no unique name.
Dictionary payload(std::string type, Dictionary keys) {
  keys.set("PayloadType", Value(std::move(type)));
  keys.set("PayloadUUID", "U-" + std::to_string(keys.size()));
  keys.set("PayloadIdentifier", "p");
  return keys;
}

Dictionary profile(std::string uuid, double installedAt, Array payloads) {
  Dictionary p{{"PayloadUUID", Value(std::move(uuid))},
               {"PayloadType", "Configuration"},
               {"PayloadContent", Value(std::move(payloads))}};
  // A negative time leaves the date out altogether, which is how a test makes an undated profile.
  if (installedAt >= 0) p.set("installationDate", plist::Date{installedAt});
  return p;
}

// One payload of this kind can set several domains: its content maps a domain name to that
// domain's settings.
Dictionary customPreferences(Dictionary domains) {
  return payload(std::string(kQBCustomPreferencesPayloadType),
                 {{"PayloadContent", Value(std::move(domains))}});
}

TEST(PreferenceDomains, NamesThatCanBeDomainsAndFiles) {
  for (const char* good : {"com.zorvane.dock", "a.b", "org.example.my-app_2"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(QBIsPreferenceDomainName(good));
  }
  // A domain name becomes a file name, so it needs at least two non-empty parts joined by dots,
  // and slashes, spaces and bytes outside ASCII are out. That also rules out "..", which would
  // climb out of the folder.
  for (const char* bad : {"", "dock", ".com.x", "com.x.", "com..x", "com/x.y", "..", "com.x y",
                          "com.\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QBIsPreferenceDomainName(bad));
  }
  // The limit is 200 characters in total: "a." plus 198 is accepted, one more is not.
  EXPECT_TRUE(QBIsPreferenceDomainName("a." + std::string(198, 'b')));
  EXPECT_FALSE(QBIsPreferenceDomainName("a." + std::string(199, 'b')));
  EXPECT_TRUE(QBIsPreferencePayloadSetting("tilesize"));
  // Keys such as PayloadUUID describe the payload itself and must not reach an application as
  // settings.
  EXPECT_FALSE(QBIsPreferencePayloadSetting("PayloadUUID"));
  EXPECT_TRUE(QBPayloadTypeNamesPreferenceDomain("com.zorvane.screensaver"));
  // A payload type doubles as its domain name, as with the screensaver. These types are shut out:
  // several carry passwords or keys, and domain files are written with mode 0644, which lets every
  // local user read them.
  for (const char* secret :
       {"com.zorvane.security.pkcs12", "com.zorvane.wifi.managed", "com.zorvane.vpn.managed",
        "com.zorvane.ews.account", "com.zorvane.profileRemovalPassword",
        "com.zorvane.configurationprofile.identification", "com.zorvane.Kestrin.preferences"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(QBPayloadTypeNamesPreferenceDomain(secret));
  }
}

TEST(ComposeManagedPreferences, PayloadKeysByDomainLastInstalledWins) {
  // The newer profile comes first in the store's order; its installation date decides.
  const std::vector<Dictionary> profiles = {
      profile("NEW", 2000,
              Array{payload("com.zorvane.dock", {{"tilesize", 64}, {"orientation", "left"}}),
                    customPreferences({{"com.zorvane.dock", Dictionary{{"magnification", true}}},
                                       {"org.example.app", Dictionary{{"a", 2}}}})}),
      profile("OLD", 1000,
              Array{payload("com.zorvane.dock", {{"tilesize", 32}, {"autohide", true}}),
                    payload("com.zorvane.screensaver",
                            {{"idleTime", 300}, {"PayloadDisplayName", "Screen saver"}}),
                    customPreferences({{"org.example.app", Dictionary{{"a", 1}, {"b", 1}}},
                                       {"not a domain", Dictionary{{"x", 1}}},
                                       {"org.example.notdict", Value("text")}}),
                    payload("com.zorvane.security.pkcs12", {{"Password", "secret"}}),
                    payload("com.zorvane.wifi.managed", {{"Password", "wifi-secret"}}),
                    payload("com.zorvane.empty", {}), Value("not a payload")}),
  };
  const ComposedPreferences composed = composeManagedPreferences(profiles);
  ComposedPreferences expected;
  // Four sources meet in one domain: tilesize 64 from the newer profile beats 32, autohide
  // survives from the older one as nothing replaces it, and magnification arrives through the
  // custom payload. The merge goes key by key and does not swap whole dictionaries.
  expected["com.zorvane.dock"] = Dictionary{
      {"tilesize", 64}, {"autohide", true}, {"orientation", "left"}, {"magnification", true}};
  expected["com.zorvane.screensaver"] = Dictionary{{"idleTime", 300}};
  expected["org.example.app"] = Dictionary{{"a", 2}, {"b", 1}};
  // Comparing the complete map also proves what is missing: no entry for the invalid name, the
  // text in place of a dictionary, the two secret types, the payload without settings or the array
  // element that is no payload.
  EXPECT_EQ(composed, expected);
}

TEST(ComposeManagedPreferences, WithinOneProfileTheLaterPayloadWinsAndUndatedCountAsOldest) {
  const std::vector<Dictionary> profiles = {
      profile("DATED", 10, Array{payload("org.example.x", {{"k", "dated"}})}),
      profile("UNDATED", -1,
              Array{payload("org.example.x", {{"k", "first"}}),
                    payload("org.example.x", {{"k", "second"}, {"only", 1}})}),
  };
  const auto composed = composeManagedPreferences(profiles);
  ASSERT_EQ(composed.count("org.example.x"), 1u);
  // The undated profile is applied first: k is "first", then "second", and the dated profile turns
  // it into "dated". The key "only" has no rival and stays at 1.
  EXPECT_EQ(composed.at("org.example.x"), (Dictionary{{"k", "dated"}, {"only", 1}}));
}

// Stands in for the agent's surroundings. The lambdas refer to the fixture's fields, so a test may
// change the store or the logged-in users between two recompositions and the next one sees it.
class RecompositionTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Held as a pointer, so changes to store_.byGuid or store_.failing need no new set-up.
    services_.profiles = &store_;
    // Only alice and bob exist; any other name gives no identity. The GUIDs returned here are the
    // keys under which the tests file user profiles in store_.
    services_.lookupUser = [](std::string_view name) -> std::optional<AccountIdentity> {
      if (name == "alice") return AccountIdentity{1000, "GUID-ALICE"};
      if (name == "bob") return AccountIdentity{1001, "GUID-BOB"};
      return std::nullopt;
    };
    services_.loggedInUsers = [this] { return loggedIn_; };
    services_.post = [this](std::string_view name, const Dictionary& info) {
      posted_.push_back({std::string(name), info});
    };
  }

  // caller is the uid of the process that asks, requestUid the number the request states about
  // itself. They are kept apart because only a root caller's requestUid is passed on to the
  // recipients.
  std::int32_t recompose(std::string user, uid_t caller = 0, std::int32_t requestUid = 0) {
    return recomposeManagedPreferences(services_, {caller, requestUid, std::move(user), "UUID-1"});
  }

  // A missing file gives no value and is no failure by itself, whereas a file that cannot be
  // decoded also fails the test.
  std::optional<Value> readPlist(const stdfs::path& path) {
    if (!stdfs::exists(path)) return std::nullopt;
    auto value = plist::read(qb::testing::readFile(path));
    EXPECT_TRUE(value);
    return value ? std::optional<Value>(*value) : std::nullopt;
  }

  // Returns the recipients in the order of posting, and checks on the way that each post has the
  // right name and carries the UUID of the request.
  std::vector<std::string> postedUIDs() const {
    std::vector<std::string> uids;
    for (const auto& [name, info] : posted_) {
      EXPECT_EQ(name, kPreferencesChangedNotification);
      EXPECT_EQ(*info.getString("ProfileUUID"), "UUID-1");
      uids.push_back(*info.getString("ProfileUserUID"));
    }
    return uids;
  }

  testing::TableProfileSource store_;
  RecompositionServices services_;
  std::vector<uid_t> loggedIn_;
  std::vector<std::pair<std::string, Dictionary>> posted_;
};

TEST_F(RecompositionTest, DeviceAndUserComposeIntoTheirFoldersAndStaleDomainsGo) {
  store_.byGuid["_computerlevel"] = {
      profile("D", 1, Array{payload("com.zorvane.screensaver", {{"idleTime", 60}})})};
  store_.byGuid["GUID-ALICE"] = {
      profile("A", 2,
              Array{payload("com.zorvane.dock", {{"tilesize", 40}}),
                    customPreferences({{"org.example.app", Dictionary{{"k", "v"}}}})})};
  // A recomposition for alice covers the device's domains as well: the screensaver file is
  // expected one level up, beside her folder.
  ASSERT_EQ(recompose("alice", 0, 0), 0);

  EXPECT_EQ(readPlist(managed() / "com.zorvane.screensaver.plist"),
            Value(Dictionary{{"idleTime", 60}}));
  EXPECT_EQ(readPlist(managed() / "alice/com.zorvane.dock.plist"),
            Value(Dictionary{{"tilesize", 40}}));
  EXPECT_EQ(readPlist(managed() / "alice/org.example.app.plist"), Value(Dictionary{{"k", "v"}}));
  EXPECT_FALSE(
      stdfs::exists(managed() / "com.zorvane.dock.plist"));  // user settings stay the user's
  // Folder 0755 and files 0644: the agent writes them, but processes of the user have to be able
  // to read them.
  EXPECT_EQ(stdfs::status(managed() / "alice").permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::status(managed() / "alice/com.zorvane.dock.plist").permissions(),
            stdfs::perms(0644));
  // The user, and the requesting root process whose watcher waits for uid 0.
  EXPECT_EQ(postedUIDs(), (std::vector<std::string>{"0", "1000"}));

  // One payload removed, a key dropped: its file goes, the other loses the key. Files the agent
  // does not own (no domain name) are left alone.
  qb::testing::writeFile(managed() / "alice/README", "x");
  store_.byGuid["GUID-ALICE"] = {
      profile("A", 3, Array{customPreferences({{"org.example.app", Dictionary{{"k2", 1}}}})})};
  // The store now lacks the dock payload, so its file has to be removed. The remaining file is
  // written anew and not merged with the old one, otherwise k would still stand beside k2.
  ASSERT_EQ(recompose("alice"), 0);
  EXPECT_FALSE(stdfs::exists(managed() / "alice/com.zorvane.dock.plist"));
  EXPECT_EQ(readPlist(managed() / "alice/org.example.app.plist"), Value(Dictionary{{"k2", 1}}));
  EXPECT_TRUE(stdfs::exists(managed() / "alice/README"));

  // Every profile gone: the domain files and the then empty user folder go too.
  stdfs::remove(managed() / "alice/README");
  store_.byGuid.clear();
  // README had to go first, because the user's folder is removed only when nothing is left in it.
  ASSERT_EQ(recompose("alice"), 0);
  EXPECT_FALSE(stdfs::exists(managed() / "alice"));
  // The device's file goes in a recomposition that named alice, so stale files are cleared at both
  // levels.
  EXPECT_FALSE(stdfs::exists(managed() / "com.zorvane.screensaver.plist"));
}

TEST_F(RecompositionTest, DeviceRecompositionNotifiesEveryLoggedInUser) {
  loggedIn_ = {501, 502};
  store_.byGuid["_computerlevel"] = {
      profile("D", 1, Array{payload("com.zorvane.screensaver", {{"idleTime", 60}})})};
  ASSERT_EQ(recompose("_computerlevel", 0, 0), 0);
  EXPECT_EQ(postedUIDs(), (std::vector<std::string>{"0", "501", "502"}));
  posted_.clear();
  ASSERT_EQ(recompose("", 0, 501), 0);  // the library sends "" for the device
  // The requesting uid 501 is also logged in, yet it is told once and not twice. In the first call
  // 0 was not among the logged-in users and was therefore added.
  EXPECT_EQ(postedUIDs(), (std::vector<std::string>{"501", "502"}));
  EXPECT_TRUE(stdfs::exists(managed() / "com.zorvane.screensaver.plist"));
}

TEST_F(RecompositionTest, RefusalsWriteAndPostNothing) {
  store_.byGuid["GUID-ALICE"] = {profile("A", 1, Array{payload("org.example.x", {{"k", 1}})})};
  struct Case {
    const char* user;
    uid_t caller;
    std::int32_t status;
  };
  // The user name becomes a folder name, so the path-like ones must fail before any path is built
  // from them. The last two names are valid, and it is the caller's uid that does not fit them.
  const Case cases[] = {
      {"..", 0, kFileStatusBadRequest},
      {".", 0, kFileStatusBadRequest},
      {"alice/../../etc", 0, kFileStatusBadRequest},
      {"mallory", 0, kFileStatusBadRequest},              // no such account
      {"alice", 1001, kFileStatusNotPermitted},           // bob asks for alice
      {"_computerlevel", 1000, kFileStatusNotPermitted},  // a user asks for the device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(recompose(c.user, c.caller, static_cast<std::int32_t>(c.caller)), c.status);
  }
  EXPECT_TRUE(posted_.empty());
  // The refusal has to come before any folder is created, so not even an empty parent folder may
  // be left behind.
  EXPECT_FALSE(stdfs::exists(root_ / "Library"));
  EXPECT_FALSE(stdfs::exists(root_ / "etc"));
}

TEST_F(RecompositionTest, AUserMayRecomposeItselfAndSpeaksOnlyForItself) {
  store_.byGuid["GUID-BOB"] = {profile("B", 1, Array{payload("org.example.x", {{"k", 1}})})};
  ASSERT_EQ(recompose("bob", 1001, 0), 0);  // a forged uid field does not reach the notification
  EXPECT_EQ(postedUIDs(), (std::vector<std::string>{"1001"}));
  EXPECT_TRUE(stdfs::exists(managed() / "bob/org.example.x.plist"));
}

TEST_F(RecompositionTest, AnUnreadableStoreFailsWithoutNotifying) {
  // Alice is a known user and the caller is root, so the failing store is the one thing left that
  // can stop the request. Without this status, an unreadable store would look like a store without
  // profiles, and her files would be cleared.
  store_.failing = true;
  EXPECT_EQ(recompose("alice"), kFileStatusFailed);
  EXPECT_TRUE(posted_.empty());
}

// The whole path the library's compositor watcher depends on: the agent's poster on a real bus,
// an observer in this process waiting the way the watcher waits.
TEST_F(RecompositionTest, NotificationsReachAnObserverOnTheSystemBus) {
  qb::testing::PrivateSystemBus bus(root_.path());
  ASSERT_TRUE(bus.running()) << bus.error();
  // The address has to be exported before the observer and the poster connect, as that is what
  // leads both to this private bus.
  bus.exportAddress();
  auto observer = platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(observer);
  std::vector<Dictionary> seen;
  // Registered before the recomposition starts, because a bus signal is not kept for observers
  // that arrive later.
  ASSERT_TRUE((*observer)->addObserver(
      std::string(kPreferencesChangedNotification),
      [&](const platform::notify::Notification& n) { seen.push_back(n.userInfo); }));

  NotificationPoster poster;
  services_.post = [&](std::string_view name, const Dictionary& info) { poster.post(name, info); };
  ASSERT_EQ(recompose("alice", 0, 0), 0);

  // Delivery is asynchronous, so this waits in steps of 100 ms, at most 20 of them or about two
  // seconds, and stops as soon as both notifications are in.
  for (int i = 0; i < 20 && seen.size() < 2; ++i) {
    ASSERT_TRUE((*observer)->wait(std::chrono::milliseconds(100)));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Dictionary{{"ProfileUserUID", "0"}, {"ProfileUUID", "UUID-1"}}));
  EXPECT_EQ(seen[1], (Dictionary{{"ProfileUserUID", "1000"}, {"ProfileUUID", "UUID-1"}}));
}

// A request's user name must be an account the directory knows; a directory that cannot answer
// confirms nobody.
TEST(RecompositionAccounts, AccountsComeFromTheDirectoryAndAFailedLookupIsNone) {
  qb::testing::FakeUserDirectory directory;
  auto alice = qb::testing::FakeUserDirectory::makeUser("alice", 1000);
  // Copied before the user is moved into the directory, since alice must not be read afterwards.
  const std::string guid = alice.generatedUID;
  directory.addUser(std::move(alice), qb::testing::FakeUserDirectory::Source::Network);
  // lookupAccount takes no directory argument and asks the current one; the override makes that
  // the substitute until the end of the test.
  platform::ScopedOverride<platform::UserDirectory> scoped(directory);

  const auto found = lookupAccount("alice");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, 1000u);
  EXPECT_EQ(found->guid, guid);
  EXPECT_FALSE(lookupAccount("mallory"));
  // Alice was found a moment ago, so the empty result can only come from the failed lookup, which
  // counts as "no such account".
  directory.failNextLookup(std::errc::io_error);
  EXPECT_FALSE(lookupAccount("alice"));
}

}  // namespace
}  // namespace qb::agentd
