/*
 * Checks that secure settings are written to and moved within the settings folder, and who may ask
 * for it. The file tests call writeSecureSettings and migrateSecureSettings directly under the
 * fixture's root, so no access rule is judged there; they compare the status with what is then on
 * disk. The two SecureSettingsRoutine tests go through a RoutineTable instead and look only at the
 * refusal of a caller who is not allowed. The migration tests add a fake user whose folder still
 * carries the short name.
 */
#include "agentd/SecureSettingsRoutine.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <sys/stat.h>

#include <filesystem>

#include "FileSideFixture.h"
#include "agent/AgentProtocol.h"
#include "agentd/AgentFolders.h"
#include "agentd/ServerRoutines.h"
#include "platform/base/ScopedOverride.h"
#include "support/FakeUserDirectory.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using SecureSettingsTest = testing::RootedTest;

// A failed encoding is recorded as a test failure and yields empty bytes, so the result is not
// dereferenced when there is none.
std::vector<std::uint8_t> binary(const plist::Value& value) {
  auto bytes = plist::writeBinary(value);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

plist::Value readBack(const stdfs::path& path) {
  auto read = plist::read(qb::testing::readFile(path));
  EXPECT_TRUE(read) << path;
  return read ? *read : plist::Value();
}

TEST_F(SecureSettingsTest, WritesTheDeviceAndUserFilesOfTheLayout) {
  const plist::Dictionary written{{"Allowed", true}, {"Limit", 5}};
  // An empty GUID selects the device file, which lies directly in the settings folder.
  ASSERT_EQ(writeSecureSettings("com.example.secure", "", binary(plist::Value(written))), 0);
  ASSERT_EQ(writeSecureSettings("a/b", "GUID/1", binary(plist::Value(written))), 0);
  EXPECT_EQ(readBack(settings() / "com.example.secure.plist"), plist::Value(written));
  // Each slash becomes an underscore, so "GUID/1" and "a/b" name one folder and one file, not
  // deeper paths.
  const stdfs::path user = settings() / "User_Settings" / "GUID_1" / "a_b.plist";
  EXPECT_EQ(readBack(user), plist::Value(written));
  EXPECT_EQ(stdfs::status(user).permissions(), stdfs::perms(0644));

  // A later write replaces the settings whole; an empty dictionary is a write like any other.
  ASSERT_EQ(writeSecureSettings("a/b", "GUID/1", binary(plist::Dictionary{})), 0);
  EXPECT_EQ(readBack(user), plist::Value(plist::Dictionary{}));
}

TEST_F(SecureSettingsTest, RefusesNamesThatLeaveTheLayoutAndBytesThatAreNoDictionary) {
  const auto good = binary(plist::Dictionary{{"k", 1}});
  struct Case {
    const char* name;
    std::string domain;
    std::string guid;
    std::vector<std::uint8_t> bytes;
  };
  // Each case has one thing wrong: the first four pair good bytes with a bad name, the last two a
  // good name with bad bytes. With the GUID "..", User_Settings/../com.example.plist would come
  // out as the device's own file.
  const Case cases[] = {
      {"EmptyDomain", "", "", good},
      {"GuidDotDot", "com.example", "..", good},
      {"GuidDot", "com.example", ".", good},
      {"DomainTooLong", std::string(300, 'x'), "", good},
      {"NotADictionary", "com.example", "", binary(plist::Array{1})},
      {"Garbage", "com.example", "", qb::testing::bytesOf("garbage")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeSecureSettings(c.domain, c.guid, c.bytes), kFileStatusBadRequest);
  }
  // Nothing was written anywhere, least of all beside the settings folder.
  EXPECT_FALSE(stdfs::exists(settings() / "com.example.plist"));
  EXPECT_FALSE(stdfs::exists(root_ / "var/db/Quorbis/com.example.plist"));
}

TEST_F(SecureSettingsTest, APlantedLinkDoesNotCarryTheWriteOutside) {
  stdfs::create_directories(settings() / "User_Settings");
  stdfs::create_directory_symlink(outside_.path(), settings() / "User_Settings" / "GUID-2");
  // "GUID-2" is a well-formed name, so the status is kFileStatusFailed and not
  // kFileStatusBadRequest; what is wrong shows only on disk.
  EXPECT_EQ(writeSecureSettings("com.example", "GUID-2", binary(plist::Dictionary{{"k", 1}})),
            kFileStatusFailed);
  EXPECT_TRUE(stdfs::is_empty(outside_.path()));
}

TEST(SecureSettingsRoutine, OnlyTheSuperUserMayWrite) {
  RoutineTable table;
  installSecureSettingsRoutine(table);
  RoutineRequest request;
  request.routine = agent::kRoutineWriteSecureSettings;
  // No settings bytes are attached: the access rule answers before a handler would need them.
  request.arguments = {std::string("com.example"), std::string("")};
  Caller user;
  user.uid = 501;
  user.userGuid = "SOME-GUID";
  const RoutineReply refused = table.dispatch(user, request);
  EXPECT_TRUE(refused.errorForm);
  EXPECT_EQ(refused.returnCode, kStatusNotPermitted);
}

// The agent moves a user's folder of the older layout to its GUID's, and only a real folder of
// its own; anything else stays where it was.
class SecureSettingsMigration : public SecureSettingsTest {
 protected:
  void SetUp() override {
    auto user = qb::testing::FakeUserDirectory::makeUser("jo", 501);
    // The GUID is copied before the user is moved into the directory, after which `user` must not
    // be read.
    guid_ = user.generatedUID;
    directory_.addUser(std::move(user));
    // The older layout names the folder by the short name, here "jo".
    stdfs::create_directories(settings() / "jo");
    qb::testing::writeFile(settings() / "jo" / "d.plist", "x");
  }
  stdfs::path moved() const { return settings() / "User_Settings" / guid_; }

  qb::testing::FakeUserDirectory directory_;
  // Declared after directory_, so it is destroyed first and the override ends while the directory
  // it refers to still exists.
  platform::ScopedOverride<platform::UserDirectory> scoped_{directory_};
  std::string guid_;
};

TEST_F(SecureSettingsMigration, MovesTheLegacyFolderWhole) {
  ASSERT_EQ(migrateSecureSettings(501), 0);
  EXPECT_TRUE(stdfs::exists(moved() / "d.plist"));
  EXPECT_FALSE(stdfs::exists(settings() / "jo"));
  // Nothing left to move, and no such user: both say so.
  EXPECT_EQ(migrateSecureSettings(501), -43);
  EXPECT_EQ(migrateSecureSettings(777), -43);
}

TEST_F(SecureSettingsMigration, AnExistingUserFolderIsKeptAndTheLegacyFolderLeftAlone) {
  stdfs::create_directories(moved());
  // An existing destination counts as success, yet the two folders are not merged: d.plist stays
  // under "jo".
  EXPECT_EQ(migrateSecureSettings(501), 0);
  EXPECT_TRUE(stdfs::exists(settings() / "jo" / "d.plist"));
  EXPECT_FALSE(stdfs::exists(moved() / "d.plist"));
}

TEST_F(SecureSettingsMigration, ALinkOrAFolderOthersMayChangeIsNotMoved) {
  stdfs::remove_all(settings() / "jo");
  stdfs::create_directory_symlink(outside_.path(), settings() / "jo");
  EXPECT_EQ(migrateSecureSettings(501), kFileStatusFailed);
  EXPECT_TRUE(stdfs::is_symlink(settings() / "jo"));
  EXPECT_FALSE(stdfs::exists(moved()));

  // remove() deletes the link itself and not its target, which frees the name for a real folder.
  stdfs::remove(settings() / "jo");
  // The mode is set by chmod afterwards because the umask may strip write bits from a newly
  // created folder.
  stdfs::create_directories(settings() / "jo");
  ::chmod((settings() / "jo").c_str(), 0777);
  EXPECT_EQ(migrateSecureSettings(501), kFileStatusFailed);
  EXPECT_TRUE(stdfs::exists(settings() / "jo"));
  EXPECT_FALSE(stdfs::exists(moved()));
}

TEST(SecureSettingsRoutine, AUserMayMigrateOnlyItsOwnFolder) {
  RoutineTable table;
  installSecureSettingsRoutine(table);
  RoutineRequest request;
  request.routine = agent::kRoutineMigrateSecureSettings;
  // The first integer is the uid acted on; 502 differs from the caller's 501, so the request is
  // refused before any user is looked up.
  request.arguments = {std::int32_t{502}};
  Caller user;
  user.uid = 501;
  user.userGuid = "SOME-GUID";
  const RoutineReply refused = table.dispatch(user, request);
  EXPECT_TRUE(refused.errorForm);
  EXPECT_EQ(refused.returnCode, kStatusNotPermitted);
}

}  // namespace
}  // namespace qb::agentd
