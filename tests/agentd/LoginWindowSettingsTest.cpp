/*
 * Checks how the managed login-window settings file is edited through
 * updateManagedLoginWindowSettings and read back. A request names a section and either one entry
 * with a text value or, with the entry name empty, a binary plist dictionary whose entries are
 * merged in. Empty values take things away again, and a refused request must change nothing.
 */
#include "agentd/LoginWindowSettings.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>

#include "FileSideFixture.h"
#include "agentd/AgentFolders.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using LoginWindowSettingsTest = testing::RootedTest;

std::vector<std::uint8_t> binary(const plist::Dictionary& value) {
  auto bytes = plist::writeBinary(plist::Value(value));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The two requests the installation sends for a mobile account, then undoing them.
TEST_F(LoginWindowSettingsTest, SectionsAreUpdatedEntryByEntryAndDroppedWhenEmpty) {
  const plist::Dictionary alice{{"create", true}, {"homeVolName", "/Volumes/Home"}};
  ASSERT_EQ(updateManagedLoginWindowSettings("ZEVLaunchOnUserLogout", "alice", "1", {}), 0);
  ASSERT_EQ(
      updateManagedLoginWindowSettings("mobileAccountActions", "", "", binary({{"alice", alice}})),
      0);
  // Bob's request doesn't mention alice, and her entry must survive it: entries are merged, not
  // the section replaced.
  ASSERT_EQ(
      updateManagedLoginWindowSettings("mobileAccountActions", "", "",
                                       binary({{"bob", plist::Dictionary{{"create", true}}}})),
      0);
  const plist::Dictionary expected{
      {"ZEVLaunchOnUserLogout", plist::Dictionary{{"alice", "1"}}},
      {"mobileAccountActions",
       plist::Dictionary{{"alice", alice}, {"bob", plist::Dictionary{{"create", true}}}}}};
  EXPECT_EQ(readManagedLoginWindowSettings(), expected);
  const auto file = settings() / std::string(kLoginWindowSettingsFile);
  // The data arrives as a binary plist, yet the file is written as XML.
  EXPECT_EQ(plist::detectFormat(qb::testing::readFile(file)), plist::Format::Xml);

  // An empty value removes alice's entry, which was the last in its section, so the section goes
  // too. With both entry name and data empty, the next call drops a whole section, and the file is
  // deleted with the last one.
  ASSERT_EQ(updateManagedLoginWindowSettings("ZEVLaunchOnUserLogout", "alice", "", {}), 0);
  ASSERT_EQ(updateManagedLoginWindowSettings("mobileAccountActions", "", "", {}), 0);
  EXPECT_TRUE(readManagedLoginWindowSettings().empty());
  EXPECT_FALSE(stdfs::exists(file));
}

TEST_F(LoginWindowSettingsTest, BadRequestsLeaveTheFileAlone) {
  ASSERT_EQ(updateManagedLoginWindowSettings("k", "a", "1", {}), 0);
  const auto before = readManagedLoginWindowSettings();
  // Three refusals: no section name, bytes that are no plist, and a valid plist that isn't a
  // dictionary.
  EXPECT_EQ(updateManagedLoginWindowSettings("", "a", "1", {}), kFileStatusBadRequest);
  EXPECT_EQ(updateManagedLoginWindowSettings("k", "", "", qb::testing::bytesOf("junk")),
            kFileStatusBadRequest);
  auto array = plist::writeBinary(plist::Value(plist::Array{}));
  ASSERT_TRUE(array);
  EXPECT_EQ(updateManagedLoginWindowSettings("k", "", "", *array), kFileStatusBadRequest);
  EXPECT_EQ(readManagedLoginWindowSettings(), before);
}

TEST_F(LoginWindowSettingsTest, ADamagedFileIsReplacedNotFatal) {
  // Unreadable content counts as no settings, so the result holds the new entry alone.
  qb::testing::writeFile(settings() / std::string(kLoginWindowSettingsFile), "<<not a plist");
  ASSERT_EQ(updateManagedLoginWindowSettings("k", "a", "1", {}), 0);
  EXPECT_EQ(readManagedLoginWindowSettings(),
            (plist::Dictionary{{"k", plist::Dictionary{{"a", "1"}}}}));
}

}  // namespace
}  // namespace qb::agentd
