/*
 * Exercises how secure settings are located and read, for the device and for a user, against files
 * in a temporary root. The fixture swaps in a fake user directory and a fake tools table; tests
 * write property lists below the root and then call the path or read functions. Expected paths
 * start at /var/db because they are returned without the temporary root. Reading a user's settings
 * can also trigger the migration of an older folder, which the fake carries out and counts in
 * static state that SetUp resets.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBZEVTools.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "plugins/tools/ToolsInterface.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::FakeUserDirectory;

// The only user in the fake directory. Tests use kUid + 1 and kUid + 7 for users it doesn't know,
// and the latter appears as 508 in an expected log message.
constexpr uid_t kUid = 501;

// The tools interface's migration, as a test sets it: moves the folder itself (the agent's part is
// tested with the agent) and counts the calls.
struct FakeMigration {
  static inline int calls = 0;
  static inline bool succeed = true;
  static inline fs::path from, to;
  // The call is counted before the outcome is chosen, so a failed attempt counts as well.
  static bool migrate(void*, std::uint32_t, std::optional<JXError>* error) {
    ++calls;
    if (!succeed) {
      qb::setError(error, JXError("QBProfileManager", -36, Dictionary()));
      return false;
    }
    // Only the parent is created, not the destination, since the rename then puts the whole legacy
    // folder in its place.
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    return true;
  }
};

class SecureSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeMigration::calls = 0;
    FakeMigration::succeed = true;
    // The slash in the name is deliberate: it must become an underscore in the legacy folder,
    // jo_ann.
    auto user = FakeUserDirectory::makeUser("jo/ann", kUid);
    // Has to be copied before the user is moved into the directory, and before current() below
    // builds a path from it.
    guid_ = user.generatedUID;
    directory_.addUser(std::move(user));
    FakeMigration::from = legacy();
    FakeMigration::to = current();
    ops_.migrateSecureSettingsForUser = FakeMigration::migrate;
  }

  fs::path settings() const { return root_ / "var/db/Quorbis/Settings"; }
  fs::path current() const { return settings() / "User_Settings" / guid_; }
  fs::path legacy() const { return settings() / "jo_ann"; }

  void write(const fs::path& file, const Value& value, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    auto xml = qb::plist::writeXml(value);
    ASSERT_TRUE(xml);
    qb::testing::writeFile(file, std::string(xml->begin(), xml->end()));
    ::chmod(file.c_str(), mode);
  }

  qb::testing::TempRoot root_{"qbs"};
  FakeUserDirectory directory_;
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scopedDirectory_{directory_};
  // Declared before the override, which holds a pointer to it, so it is destroyed later. The
  // pointer also lets a test change an entry in the middle of its run.
  qb::tools::ToolsOps ops_;
  qb::platform::ScopedOverride<const qb::tools::ToolsInterface> scopedTools_{
      qb::tools::ToolsInterface(&ops_)};
  std::string guid_;
};

TEST_F(SecureSettings, TheLayoutCleansEveryComponent) {
  EXPECT_EQ(QBZEVTools::secureSettingsFolderForDevice(), "/var/db/Quorbis/Settings/");
  EXPECT_EQ(QBZEVTools::secureSettingsPathForDeviceDomain("a/b"),
            "/var/db/Quorbis/Settings/a_b.plist");
  EXPECT_EQ(QBZEVTools::secureSettingsFolderForUIDNew(kUid),
            "/var/db/Quorbis/Settings/User_Settings/" + guid_);
  EXPECT_EQ(QBZEVTools::secureSettingsFolderForUIDLegacy(kUid), "/var/db/Quorbis/Settings/jo_ann");
  EXPECT_EQ(QBZEVTools::secureSettingsPathForUID(kUid, "x/y"),
            "/var/db/Quorbis/Settings/User_Settings/" + guid_ + "/x_y.plist");
  // A name that climbs stays one component in the folder; one that names nothing has no file.
  EXPECT_EQ(QBZEVTools::secureSettingsPathForDeviceDomain("../../etc"),
            "/var/db/Quorbis/Settings/.._.._etc.plist");
  // The explicit length of 3 keeps the NUL inside the view; built from the literal alone, it would
  // end at "a" and be an ordinary name.
  for (std::string_view domain : {std::string_view(""), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(QBZEVTools::secureSettingsPathForDeviceDomain(domain), std::nullopt);
  }
}

TEST_F(SecureSettings, ReadsTheDeviceAndUserFiles) {
  const Dictionary device{{"ManagedAccessibilityApplications", qb::plist::Array{"com.a"}}};
  write(settings() / "a_b.plist", Value(device));
  write(current() / "com.example.plist", Value(Dictionary{{"k", 1}}));
  EXPECT_EQ(QB_ReadSecureSettingsForDevice("a/b"), device);
  EXPECT_EQ(QB_ReadSecureSettingsForUser(kUid, "com.example"), (Dictionary{{"k", 1}}));
  // A missing file reads as no value, which callers can tell from an empty dictionary.
  EXPECT_EQ(QB_ReadSecureSettingsForDevice("missing"), std::nullopt);
  EXPECT_EQ(QB_ReadSecureSettingsForUser(kUid + 1, "com.example"), std::nullopt);
}

TEST_F(SecureSettings, AFileThatCouldHaveBeenTamperedWithReadsAsNoneAndIsLogged) {
  const fs::path outside = root_ / "elsewhere.plist";
  // The link's target is itself a valid dictionary with mode 0644, so only the link can be the
  // reason for the refusal.
  write(outside, Value(Dictionary{{"k", 1}}));
  fs::create_directories(settings());
  fs::create_symlink(outside, settings() / "linked.plist");
  write(settings() / "open.plist", Value(Dictionary{{"k", 1}}), 0666);
  write(settings() / "array.plist", Value(qb::plist::Array{1}));
  qb::testing::writeFile(settings() / "garbage.plist", "not a property list");
  for (const char* domain : {"linked", "open", "array", "garbage"}) {
    SCOPED_TRACE(domain);
    // A fresh capture for each domain, so the message must come from this read and not an earlier
    // one.
    qb::platform::LogCapture log;
    EXPECT_EQ(QB_ReadSecureSettingsForDevice(domain), std::nullopt);
    EXPECT_TRUE(log.contains("read as none"));
  }
  // A settings folder that others may write into is not trusted either.
  write(settings() / "fine.plist", Value(Dictionary{{"k", 1}}));
  ::chmod(settings().c_str(), 0777);
  // The file alone would be accepted; the folder's 0777 mode is what makes the read fail.
  EXPECT_EQ(QB_ReadSecureSettingsForDevice("fine"), std::nullopt);
}

TEST_F(SecureSettings, AUserWithoutAGUIDHasNoSettingsEvenWithALegacyFolder) {
  write(settings() / "ghost" / "d.plist", Value(Dictionary{{"k", 1}}));
  qb::platform::LogCapture log;
  EXPECT_EQ(QBZEVTools::secureSettingsFolderForUID(kUid + 7), std::nullopt);
  EXPECT_EQ(QB_ReadSecureSettingsForUser(kUid + 7, "d"), std::nullopt);
  EXPECT_TRUE(log.contains("Unable to determine GUID for uid:508"));
  // This user does have a GUID, so the case covers a lookup that fails, which is logged
  // differently from a user without one.
  directory_.failNextLookup(std::errc::io_error);
  EXPECT_EQ(QBZEVTools::secureSettingsFolderForUIDNew(kUid), std::nullopt);
  EXPECT_TRUE(log.contains("Unable to open KY Auth node"));
  EXPECT_EQ(FakeMigration::calls, 0);
}

TEST_F(SecureSettings, TheLegacyFolderIsMigratedOnceAndKeptWhenMigrationFails) {
  struct Case {
    const char* name;
    bool offered;
    bool succeed;
    bool newFolder;  // also present beforehand
    fs::path read;   // where the settings come from
    int calls;
  };
  // With both folders present the new one wins and no migration is tried. If migration fails or
  // isn't offered, the settings are still read from the legacy folder.
  const Case cases[] = {
      {"Migrated", true, true, false, current(), 1},
      {"MigrationFails", true, false, false, legacy(), 1},
      {"ToolsTooOld", false, true, false, legacy(), 0},
      {"BothPresent", true, true, true, current(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the folder migrated by the first case would still be there, and the next case
    // would find both folders and never attempt a migration.
    fs::remove_all(settings());
    FakeMigration::calls = 0;
    FakeMigration::succeed = c.succeed;
    ops_.migrateSecureSettingsForUser = c.offered ? FakeMigration::migrate : nullptr;
    write(legacy() / "d.plist", Value(Dictionary{{"from", "legacy"}}));
    if (c.newFolder) write(current() / "d.plist", Value(Dictionary{{"from", "new"}}));
    qb::platform::LogCapture log;
    const auto read = QB_ReadSecureSettingsForUser(kUid, "d");
    EXPECT_EQ(FakeMigration::calls, c.calls);
    ASSERT_TRUE(read);
    // The content tells where the data began, not where it now lies: after a migration it still
    // says "legacy" although the file is in the new folder, which the next check confirms.
    EXPECT_EQ(*read, (Dictionary{{"from", c.newFolder ? "new" : "legacy"}}));
    EXPECT_TRUE(fs::exists(c.read / "d.plist"));
    if (!c.offered) {
      EXPECT_TRUE(log.contains("ZEVTools version too old"));
    }
    if (c.offered && !c.succeed) {
      EXPECT_TRUE(log.contains("User_Settings migration for: 501 failed"));
    }
  }
}

}  // namespace
