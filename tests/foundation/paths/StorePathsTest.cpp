// The store paths and the store folder's set-up as a data vault.
#include <quorbis/foundation/StorePaths.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/paths/StorePaths.h"
#include "platform/log/SystemLog.h"
#include "platform/vault/DataVault.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

using qb::platform::LogCapture;
using qb::platform::SystemLogType;

TEST(StorePaths, GettersNameTheSettingsFiles) {
  // The names on disk do not always follow the getters: the RecordObtained getter gives
  // ".cloudConfigProfileObtained". Change the two sides together, since the whole path is
  // compared.
  const std::pair<std::function<std::string()>, const char*> cases[] = {
      {QB_ProfilesAreInstalledHintFlagFileLocation, ".profilesAreInstalled"},
      {QB_PasscodePoliciesAreInstalledHintFlagFileLocation, ".passcodePolicesAreInstalled"},
      {QB_StartupProfileChangeNeedsRestartHintFlagFileLocation, ".profileChangeNeedsRestart"},
      {QB_CloudConfigHasActivationRecordHintFlagFileLocation, ".cloudConfigHasActivationRecord"},
      {QB_CloudConfigNoActivationRecordHintFlagFileLocation, ".cloudConfigNoActivationRecord"},
      {QB_CloudConfigRecordFoundCacheFileLocation, ".cloudConfigRecordFound"},
      {QB_CloudConfigRecordNotFoundHintFlagFileLocation, ".cloudConfigRecordNotFound"},
      {QB_CloudConfigRecordObtainedHintFlagFileLocation, ".cloudConfigProfileObtained"},
      {QB_CloudConfigRecordInstalledHintFlagFileLocation, ".cloudConfigProfileInstalled"},
      {QB_CloudConfigUserSkippedEnrollmentFlagFileLocation, ".cloudConfigUserSkippedEnrollment"},
      {QB_CloudConfigSetupConfigurationFileLocation, ".setupConfiguration"},
      {QB_CloudConfigUSetupUserFileLocation, ".setupUser"},
  };
  for (const auto& [getter, file] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(getter(), std::string("/var/db/Quorbis/Settings/") + file);
  }
}

// getxattr returns a byte count and adds no terminating zero, so the string is built with an
// explicit length. A missing label, a missing path and a value longer than 64 bytes all give an
// empty string.
std::string label(const std::string& path) {
  char value[64];
  const ssize_t n =
      ::getxattr(path.c_str(), qb::platform::vault::kVaultAttribute, value, sizeof(value));
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

// Returns 0 when the path cannot be examined, a value that none of the checks below expects. lstat
// reports a link itself, not its target.
unsigned mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StorePaths, TheStoreFolderBecomesADataVault) {
  // The whole test is skipped for other users, because both the preparation and the conversion
  // have to set labels.
  if (::geteuid() != 0) GTEST_SKIP() << "vault labels are set by the super-user";
  qb::testing::TempDir root;
  const std::string store = (root / "Store").string();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;  // logged, or nullptr for silence
    SystemLogType type;
  };
  // Only a conversion is logged: creating a missing store and finding a finished vault are both
  // silent. For the silent rows the type is just a filler.
  const Case cases[] = {
      {"missing", [] {}, nullptr, SystemLogType::Debug},
      {"a plain folder",
       [&] {
         // Mode and label are both wrong here, so the conversion has to correct the two of them.
         std::filesystem::create_directory(store);
         ::chmod(store.c_str(), 0755);
       },
       "Store directory converted to datavault", SystemLogType::Debug},
      {"a folder with another label",
       [&] {
         // The mode is already 0700, so the foreign label is the only thing that can trigger the
         // conversion. The length 5 stores "Other" without a terminating zero.
         std::filesystem::create_directory(store);
         ::chmod(store.c_str(), 0700);
         ::setxattr(store.c_str(), qb::platform::vault::kVaultAttribute, "Other", 5, 0);
       },
       "Store directory converted to datavault", SystemLogType::Debug},
      {"already a vault",
       [&] { ASSERT_EQ(qb::platform::vault::createDataVault(store, 0700, "QuorbisPrivate"), 0); },
       nullptr, SystemLogType::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a vault behind; without this every later row would start from it
    // instead of from its own preparation.
    std::filesystem::remove_all(store);
    // A fatal assertion inside prepare leaves only that lambda, so the checks below still run for
    // the row and report on the state it left.
    c.prepare();
    // Created after prepare, so it holds only what ensureStoreVault logs. The silent rows need
    // that, because they demand no record at all.
    LogCapture capture;
    qb::paths::ensureStoreVault(store);
    EXPECT_EQ(mode(store), 0700u);
    EXPECT_EQ(label(store), "QuorbisPrivate");
    if (c.message != nullptr) {
      EXPECT_TRUE(capture.contains(c.message, c.type));
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

TEST(StorePaths, FailuresAreLoggedAndNothingIsFollowed) {
  qb::testing::TempDir root;
  {
    // The parent is not created.
    LogCapture capture;
    qb::paths::ensureStoreVault((root / "missing/Store").string());
    // 2 is ENOENT: the parent folder is missing, and only the last folder of the path would have
    // been created.
    EXPECT_TRUE(capture.contains("ZEV_ConfigCoreData.persistentStoreDirectory not created ==> 2",
                                 SystemLogType::Debug));
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
  }
  {
    // A link in place of the store is neither followed nor converted.
    const std::string target = (root / "elsewhere").string();
    std::filesystem::create_directory(target);
    ::chmod(target.c_str(), 0755);
    std::filesystem::create_directory_symlink(target, root / "Store");
    LogCapture capture;
    qb::paths::ensureStoreVault((root / "Store").string());
    // A failed check does not end the set-up: the conversion is still tried and fails as well, so
    // both messages appear.
    EXPECT_TRUE(capture.contains("Error checking if Store directory is a datavault: "));
    EXPECT_TRUE(capture.contains("Error converting Store directory to datavault: "));
    // The target had 0755 and no label before the call. Finding both unchanged shows that neither
    // step reached through the link.
    EXPECT_EQ(mode(target), 0755u);
    EXPECT_EQ(label(target), "");
  }
}

TEST(StorePaths, TheStorePathIsTheSameOnEveryCall) {
  // Under a root where the set-up cannot succeed (no "/var/db/Quorbis"), the path is returned all
  // the same: the system's path, not the one under the root.
  qb::testing::TempRoot root;
  EXPECT_EQ(QB_CreatePersistentStoreDirectory(), "/var/db/Quorbis/Store");
  EXPECT_EQ(QB_CreatePersistentStoreDirectory(), "/var/db/Quorbis/Store");
  EXPECT_FALSE(std::filesystem::exists(root / "var"));
}

}  // namespace
