/*
 * Tests how rule files, parental controls and the list of installed extensions decide whether a
 * plug-in may be used. The fixture swaps the user directory, registry and parental controls for
 * fakes and keeps its files under a temporary root; a test writes rule plists there, bumps a
 * change counter and asks allowUseOfPlugIn. The policy cache is one process-wide object, so it is
 * reset around each fixture test, and rewritten rules have no effect until the counter moves. The
 * one-time migration of sharing preferences and the turning of payloads into rules are covered
 * too.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/base/ScopedOverride.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/log/SystemLog.h"
#include "platform/notify/NotificationCenter.h"
#include "settings/extensions/ZEVPellixManagementCache.h"
#include "support/FakeClock.h"
#include "support/FakeUserDirectory.h"
#include "support/PrivateSystemBus.h"
#include "support/ScriptedParentalControls.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::platform::InstalledExtension;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::FakeUserDirectory;

constexpr const char* kShare = "com.zorvane.share-services";
constexpr const char* kWidgets = "com.zorvane.widgets";

// An empty point leaves the attribute unset instead of storing an empty value. The display name is
// built from e.identifier because id has been moved from by then.
InstalledExtension extension(std::string id, std::string point, std::string location = "") {
  InstalledExtension e;
  e.identifier = std::move(id);
  e.displayName = "Name of " + e.identifier;
  if (!point.empty()) e.attributes.set(qb::platform::kExtensionPointAttribute, std::move(point));
  e.location = std::move(location);
  return e;
}

// Gives the same listing whichever uid is asked and counts the requests, so a test can tell a
// cached answer from a new fetch. The list is filled in SetUp and not changed afterwards, so
// several threads can read it without a lock.
class FakeRegistry final : public qb::platform::ExtensionRegistry {
 public:
  qb::platform::ExtensionListing installedExtensions(uid_t) const override {
    ++fetches;
    return {extensions, {}};
  }
  std::vector<InstalledExtension> extensions;
  // Mutable because installedExtensions is const, and atomic because the concurrent test can reach
  // it from several threads at once.
  mutable std::atomic<int> fetches{0};
};

Array strings(std::initializer_list<const char*> items) {
  Array a;
  for (const char* item : items) a.emplace_back(item);
  return a;
}

// Adds the payload type and UUID to its own copy of the lists. The UUID is what a logged denial
// names as its source: a rule made with "D" is reported as "payload: D".
Dictionary rule(std::string uuid, Dictionary lists) {
  lists.set("PayloadType", "com.zorvane.HXExtension");
  lists.set("PayloadUUID", std::move(uuid));
  return lists;
}

// Keys whose argument is empty are left out. Without a point there is no info dictionary at all,
// so the policy has to learn the extension point elsewhere, which the PointFromTheRegistry case
// relies on.
Dictionary plugIn(std::string identifier, std::string point = "", std::string overriding = "") {
  Dictionary d{{"identifier", std::move(identifier)}};
  if (!overriding.empty()) d.set("overriding", std::move(overriding));
  if (!point.empty()) d.set("info", Dictionary{{"HXExtensionPointIdentifier", std::move(point)}});
  return d;
}

class ExtensionPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto me = FakeUserDirectory::makeUser("me", ::getuid());
    me.homeDirectory = "/home/me";
    // Copied out before `me` is moved into the directory; userFile needs it later to name the
    // user's settings folder.
    guid_ = me.generatedUID;
    directory_.addUser(std::move(me));
    fs::create_directories(root_ / "home/me/Library/Preferences");
    // Two extensions share one point, so a rule naming one can be seen acting on the other. The
    // widget and the private extension sit on points of their own and show where a rule stops.
    registry_.extensions = {extension("com.example.share.a", kShare),
                            extension("com.example.share.b", kShare),
                            extension("com.example.widget", kWidgets),
                            extension("com.example.private", "com.example.private-point")};
    // Reset last, when the fakes are in place, so that nothing loaded by an earlier test can
    // answer for this one.
    ZEVPellixManagementCache::sharedObject().resetForTesting();
  }
  void TearDown() override { ZEVPellixManagementCache::sharedObject().resetForTesting(); }

  fs::path deviceFile() const {
    return root_ / "var/db/Quorbis/Settings/com.zorvane.managed.Pellix.plist";
  }
  // The folder is named by the GUID, not by the user name or uid, so this path is right only after
  // SetUp has filled guid_.
  fs::path userFile() const {
    return root_ / "var/db/Quorbis/Settings/User_Settings" / guid_ /
           "com.zorvane.managed.Pellix.plist";
  }
  // Replaces the whole file, so an empty array clears the earlier rules. A failed ASSERT ends only
  // this helper and not the calling test, because it returns from the function it stands in.
  static void writeRules(const fs::path& file, Array rules) {
    fs::create_directories(file.parent_path());
    auto xml = qb::plist::writeXml(Value(Dictionary{{"HXExtensionRules", std::move(rules)}}));
    ASSERT_TRUE(xml);
    qb::testing::writeFile(file, std::string(xml->begin(), xml->end()));
    ::chmod(file.c_str(), 0644);
  }
  // What a change notification does to a running process.
  static void announceChange() { gPellixManagementChangeCount.fetch_add(1); }

  qb::testing::TempRoot root_{"qbx"};
  FakeUserDirectory directory_;
  // Each override is declared after the fake it refers to. Members are destroyed in reverse order,
  // so the override is undone while its fake still exists.
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scopedDirectory_{directory_};
  FakeRegistry registry_;
  qb::platform::ScopedOverride<const qb::platform::ExtensionRegistry> scopedRegistry_{registry_};
  // Never the machine's own service; a test that wants restrictions scripts them.
  qb::platform::NoParentalControls noControls_;
  qb::platform::ScopedOverride<const qb::platform::ParentalControls> scopedControls_{noControls_};
  std::string guid_;
};

// The two arrays become the device and user rule files, and `allowed` is the answer expected for
// `plugIn` once both are loaded.
struct RuleCase {
  const char* name;
  Array device;
  Array user;
  Dictionary plugIn;
  bool allowed;
};

TEST_F(ExtensionPolicy, RulesDecideInOrderAndAnyDenialWins) {
  // The rule names an identifier and no point. Because com.example.share.a is registered on the
  // share point, allowing it shuts out com.example.share.b there, while the widget on another
  // point stays allowed.
  const Dictionary allowA = rule("ALLOW-A", {{"AllowedExtensions", strings({"com.example.share.a"})}});
  // AllPublicExtensionPoints covers the public points as a group: the share and widget points fall
  // under it, com.example.private-point does not. The AllowedExtensions entry keeps the widget
  // usable although its point is denied.
  const Dictionary allPublic =
      rule("ALL-PUBLIC", {{"DeniedExtensionPoints", strings({"AllPublicExtensionPoints"})},
                          {"AllowedExtensions", strings({"com.example.widget"})}});
  // In AllowedInOneDeniedInAnother the allowing rule comes first and the later denial still wins.
  // In OverridingIdentifierDecides the unlisted plug-in is refused because its overriding
  // identifier, com.example.widget, is on the denied list. UserRulesCountToo has no device rules,
  // so its refusal can only come from the user's file.
  const RuleCase cases[] = {
      {"NoRules", {}, {}, plugIn("com.example.widget", kWidgets), true},
      {"AllowedListDeniesOthersOnItsPoint", {Value(allowA)}, {}, plugIn("com.example.share.b", kShare), false},
      {"AllowedListAllowsItself", {Value(allowA)}, {}, plugIn("com.example.share.a", kShare), true},
      {"AllowedListLeavesOtherPoints", {Value(allowA)}, {}, plugIn("com.example.widget", kWidgets), true},
      {"DeniedList",
       {Value(rule("DENY", {{"DeniedExtensions", strings({"com.example.widget"})}}))}, {},
       plugIn("com.example.widget", kWidgets), false},
      {"AllowedInOneDeniedInAnother",
       {Value(rule("ALLOW-W", {{"AllowedExtensions", strings({"com.example.widget"})}})),
        Value(rule("DENY-W", {{"DeniedExtensions", strings({"com.example.widget"})}}))},
       {}, plugIn("com.example.widget", kWidgets), false},
      {"AllPublicPointsDenyPublicOnes", {Value(allPublic)}, {}, plugIn("com.example.share.a", kShare), false},
      {"AllPublicPointsSpareTheAllowed", {Value(allPublic)}, {}, plugIn("com.example.widget", kWidgets), true},
      {"AllPublicPointsLeaveOthers", {Value(allPublic)}, {},
       plugIn("com.example.private", "com.example.private-point"), true},
      {"OverridingIdentifierDecides",
       {Value(rule("DENY", {{"DeniedExtensions", strings({"com.example.widget"})}}))}, {},
       plugIn("com.example.unlisted", kWidgets, "com.example.widget"), false},
      {"NoIdentifierIsAllowed", {Value(allPublic)}, {}, plugIn("", kShare), true},
      {"PointFromTheRegistry",
       {Value(rule("POINTS", {{"DeniedExtensionPoints", strings({kWidgets})}}))}, {},
       plugIn("com.example.widget"), false},
      {"UserRulesCountToo", {},
       {Value(rule("USER", {{"DeniedExtensions", strings({"com.example.share.a"})}}))},
       plugIn("com.example.share.a", kShare), false},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten for each row, empty arrays included, so no rule from the previous
    // row is left on disk. Without the bump that follows, the policy would go on using the rules
    // it loaded before.
    writeRules(deviceFile(), c.device);
    writeRules(userFile(), c.user);
    announceChange();
    EXPECT_EQ(ZEVPellixManagement::allowUseOfPlugIn(c.plugIn, 1, 0), c.allowed);
  }
  auto effective = ZEVPellixManagement::getEffectiveSettings();
  // This is the state left by the last row: no device rules and one user rule, so one effective
  // rule.
  EXPECT_EQ(effective.getArray("Rules")->size(), 1u);
  EXPECT_EQ(effective.getArray(".PublicExtensionPoints")->size(), 19u);
  // The rule in force names only com.example.share.a, so the second identifier here must come from
  // the registry.
  EXPECT_EQ(*effective.getDictionary(".RBPlugInsByExtensionPoint")->getArray(kShare),
            strings({"com.example.share.a", "com.example.share.b"}));
}

TEST_F(ExtensionPolicy, RulesReloadOnTheNotificationAndNotBefore) {
  writeRules(deviceFile(), {Value(rule("D", {{"DeniedExtensions", strings({"com.example.widget"})}}))});
  EXPECT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.widget", kWidgets), 1, 0));
  writeRules(deviceFile(), {});
  // The file on disk no longer denies the widget. The refusal comes from the rules the first call
  // loaded, since the change counter has not moved.
  EXPECT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.widget", kWidgets), 1, 0));
  announceChange();
  EXPECT_TRUE(ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.widget", kWidgets), 1, 0));
}

TEST_F(ExtensionPolicy, TheManagementNotificationArrivesFromTheBus) {
  qb::testing::PrivateSystemBus bus(root_);
  if (!bus.running()) GTEST_SKIP() << bus.error();
  // Has to come before the first policy call, because that call is what starts the cache listening
  // for the notification.
  bus.exportAddress();
  writeRules(deviceFile(), {Value(rule("D", {{"DeniedExtensions", strings({"com.example.widget"})}}))});
  const Dictionary widget = plugIn("com.example.widget", kWidgets);
  ASSERT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0));  // now listening
  writeRules(deviceFile(), {});
  // Emptying the file changes nothing by itself, so a later permission can only be the work of the
  // notification.
  ASSERT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0));

  auto center = qb::platform::notify::NotificationCenter::openSystemBus();
  ASSERT_TRUE(center);
  bool seen = false;
  ASSERT_TRUE((*center)->addObserver(ZEVPellixManagement::managementChangedNotificationName(),
                                     [&](const auto&) { seen = true; }));
  // Posted after the rules were emptied, so a reload finds the new file, and after the observer
  // was added, so `seen` does not miss it.
  ASSERT_TRUE((*center)->post(ZEVPellixManagement::managementChangedNotificationName(), {}));
  // The test's own observer paces the wait: once it has the notification, so has the cache's
  // connection, or will at its next look.
  bool allowed = false;
  // At most 100 rounds of 50 ms, about five seconds, ending at the first permission. Until `seen`
  // is set, the && below keeps the policy from being asked.
  for (int i = 0; i < 100 && !allowed; ++i) {
    (void)(*center)->wait(std::chrono::milliseconds(50));
    allowed = seen && ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0);
  }
  EXPECT_TRUE(allowed);
}

TEST_F(ExtensionPolicy, EachDeniedIdentifierIsReportedOnce) {
  writeRules(deviceFile(), {Value(rule("D", {{"DeniedExtensions", strings({"com.example.widget"})}}))});
  // Capturing starts before the first call, since that is the one whose refusal is logged.
  qb::platform::LogCapture log;
  // The answer must stay false all three times although only one refusal is logged; a report for
  // each call would make the count 3.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.widget", kWidgets), 1, 0));
  }
  int reports = 0;
  for (const auto& record : log.records()) {
    if (record.message.find("due to ZEV management") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(log.contains("because it is on the denied list of payload: D"));
}

TEST_F(ExtensionPolicy, TheExtensionListIsKeptForThreeSeconds) {
  // In place before the first call, so the age of the kept list is measured on this clock and the
  // test need not sleep.
  qb::testing::FakeClock clock;
  const Dictionary widget = plugIn("com.example.widget", kWidgets);
  ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0);
  ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0);
  EXPECT_EQ(registry_.fetches.load(), 1);
  // One millisecond past the three seconds, so the kept list has expired and the next call raises
  // the count from 1 to 2.
  clock.advance(std::chrono::milliseconds(3001));
  ZEVPellixManagement::allowUseOfPlugIn(widget, 1, 0);
  EXPECT_EQ(registry_.fetches.load(), 2);
  EXPECT_EQ(ZEVPellixManagement::localizedNameForExtensionID("com.example.widget"),
            "Name of com.example.widget");
  EXPECT_EQ(ZEVPellixManagement::localizedNameForExtensionID("com.example.absent"), "");
  EXPECT_EQ(ZEVPellixManagement::localizedNameForExtensionID(""), std::nullopt);
}

TEST_F(ExtensionPolicy, ParentalControlsRefuseBlockedProgramsOfRestrictedUsers) {
  // Replaces the fixture's NoParentalControls for this test. As a local it is destroyed before the
  // fixture's members, so the overrides are undone in the right order.
  qb::testing::ScriptedParentalControls controls;
  const fs::path program = root_ / "opt/ext/tool/tool";
  fs::create_directories(program.parent_path());
  qb::testing::writeFile(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  Dictionary blocked = plugIn("com.example.tool", kWidgets, "com.example.tool.v2");
  // The path is a folder as seen from inside the root. The program in it bears the folder's name,
  // so /opt/ext/tool leads to /opt/ext/tool/tool, the path blocked below.
  blocked.set("path", "/opt/ext/tool");
  Dictionary scriptOnly = plugIn("com.example.script", kWidgets);
  scriptOnly.set("path", "/opt/ext/none");

  EXPECT_TRUE(ZEVPellixManagement::allowUseOfPlugIn(blocked, 1, 0));  // no restrictions yet
  controls.restrict(::getuid());
  controls.block("/opt/ext/tool/tool");
  // Restrictions have a change counter of their own, apart from the one announceChange bumps. It
  // moves after both restrict and block, so a fresh look finds the two together.
  gZEVPrefsChangeCount.fetch_add(1);
  qb::platform::LogCapture log;
  EXPECT_FALSE(ZEVPellixManagement::allowUseOfPlugIn(blocked, 1, 0));
  // The message gives the plug-in's own identifier, not the overriding com.example.tool.v2.
  EXPECT_TRUE(log.contains("Denying plugIn 'com.example.tool' due to ZEV management"));
  // Nothing exists at /opt/ext/none, so there is no program to check against the block list. The
  // plug-in is then allowed, and only the log tells of the failed lookup.
  EXPECT_TRUE(ZEVPellixManagement::allowUseOfPlugIn(scriptOnly, 1, 0));
  EXPECT_TRUE(log.contains("Unable to get executable for plugin: /opt/ext/none (com.example.script)"));
}

TEST_F(ExtensionPolicy, ConcurrentCallersSeeWholeRuleSets) {
  const Array deny{Value(rule("D", {{"DeniedExtensions", strings({"com.example.widget"})}}))};
  writeRules(deviceFile(), deny);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // Four threads ask while the main thread changes the rules. The share extension gives them a
    // fixed answer to check: a denial would mean a rule was applied that neither version of the
    // file contains.
    callers.emplace_back([&] {
      while (!stop) {
        // The widget's fate changes with the rules; the share extension is never denied.
        ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.widget", kWidgets), 1, 0);
        EXPECT_TRUE(ZEVPellixManagement::allowUseOfPlugIn(plugIn("com.example.share.a", kShare), 1, 0));
        ZEVPellixManagement::getEffectiveSettings();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Even rounds write no rules and odd rounds the denial, so successive reloads differ.
    writeRules(deviceFile(), i % 2 ? deny : Array{});
    announceChange();
    // Dropping the extension list as well makes it be fetched again while other threads may be
    // using it.
    ZEVPellixManagementCache::sharedObject().setAllRBPlugIns(nullptr);
  }
  // Must be set before the joins, or the callers would loop for ever and join would not return.
  stop = true;
  for (auto& caller : callers) caller.join();
}

TEST_F(ExtensionPolicy, SharingPreferencesAreMigratedOncePerUser) {
  const fs::path prefs = root_ / "home/me/Library/Preferences";
  auto xml = qb::plist::writeXml(Value(Dictionary{{"BRDDeniedShareServices", strings({"x"})}}));
  qb::testing::writeFile(prefs / "com.zorvane.BrindoHelper.plist", std::string(xml->begin(), xml->end()));
  qb::platform::LogCapture log;
  PerformBrindoMigrationIfNeeded();
  EXPECT_TRUE(log.contains("Performing Brindo migration"));
  EXPECT_TRUE(log.contains("ZEVTools doesn't support migrateBrindoPayloadsReturningError:"));
  // The mark that the migration was done is kept in the user's Kestrin preferences. It is set even
  // though the log says that migrating the payloads is not supported.
  auto kestrin = qb::plist::read(qb::testing::readFile(prefs / "com.zorvane.Kestrin.plist"));
  ASSERT_TRUE(kestrin && kestrin->isDictionary());
  EXPECT_EQ(*kestrin->asDictionary()->find("MigratedBrindoPayloads"), Value(true));
  // Without this, the last check would find the first run's message and fail.
  log.clear();
  PerformBrindoMigrationIfNeeded();
  EXPECT_FALSE(log.contains("Performing Brindo migration"));
}

TEST(ExtensionSettings, PayloadsBecomeRules) {
  const Array payloads{
      Value(Dictionary{{"PayloadType", "com.zorvane.HXExtension"},
                       {"PayloadUUID", "E-1"},
                       {"DeniedExtensions", strings({"a"})}}),
      Value(Dictionary{{"PayloadType", "com.zorvane.BrindoHelper"},
                       {"PayloadUUID", "B-1"},
                       {"BRDAllowedShareServices", Array{}},
                       {"BRDDeniedShareServices", strings({"com.zorvane.share.Mail"})}}),
      Value(Dictionary{{"PayloadType", "com.zorvane.BrindoHelper"},
                       {"PayloadUUID", "B-2"},
                       {"BRDAllowedShareServices", strings({"com.zorvane.share.Video", "other"})},
                       {"BRDDeniedShareServices", strings({"com.zorvane.share.Mail"})}}),
      Value(Dictionary{{"PayloadType", "com.zorvane.BrindoHelper"},
                       {"PayloadUUID", "B-3"},
                       {"BRDDeniedShareServices", strings({"com.zorvane.share.Notes"})}}),
      Value(Dictionary{{"PayloadType", "com.example.other"}, {"PayloadUUID", "O-1"}}),
  };
  qb::platform::LogCapture log;
  const Dictionary settings = ZEVPellixManagement::buildSettingsFromPayloads(payloads);
  const Array* rules = settings.getArray("HXExtensionRules");
  ASSERT_NE(rules, nullptr);
  // Five payloads go in and four rules come out, in the same order; the one of an unexpected type
  // is dropped and logged.
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0], Value(Dictionary{{"PayloadType", "com.zorvane.HXExtension"},
                                          {"PayloadUUID", "E-1"},
                                          {"DeniedExtensions", strings({"a"})}}));
  const Dictionary& emptyAllowed = *(*rules)[1].asDictionary();
  // B-1 has an allowed list with nothing in it, so the whole share point is denied. Its denied
  // Mail service then needs no entry, and DeniedExtensions is left out.
  EXPECT_EQ(*emptyAllowed.getArray("DeniedExtensionPoints"), strings({kShare}));
  EXPECT_FALSE(emptyAllowed.contains("DeniedExtensions"));
  EXPECT_EQ(*emptyAllowed.getArray("BRDAllowedShareServices"), Array{});
  const Dictionary& mapped = *(*rules)[2].asDictionary();
  // One service can become several extensions: Video turns into its upload and link extensions, in
  // that order. "other" has no mapping and is passed on as it stands.
  EXPECT_EQ(*mapped.getArray("AllowedExtensions"),
            strings({"com.zorvane.share.Video.upload", "com.zorvane.share.Video.link", "other"}));
  EXPECT_EQ(*mapped.getArray("DeniedExtensions"), strings({"com.zorvane.share.Mail.compose"}));
  // B-3 has no allowed list at all, unlike the empty one in B-1, and its denied service is mapped
  // to an extension.
  EXPECT_EQ(*(*rules)[3].asDictionary()->getArray("DeniedExtensions"),
            strings({"com.zorvane.share.Notes.add"}));
  EXPECT_TRUE(log.contains("Unexpected payload type 'com.example.other'"));

  const Dictionary none = ZEVPellixManagement::buildSettingsFromPayloads(
      {Value(Dictionary{{"PayloadType", "com.example.other"}})});
  // With no usable payload the key is still present and holds null; it is neither missing nor an
  // empty array.
  ASSERT_NE(none.find("HXExtensionRules"), nullptr);
  EXPECT_TRUE(none.find("HXExtensionRules")->isNull());
}

}  // namespace
