#include "agentd/FlagFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FileSideFixture.h"
#include "agentd/AgentFolders.h"
#include "agentd/CacheFiles.h"
#include "platform/log/SystemLog.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using FlagFilesTest = testing::RootedTest;

TEST(HintFlagPaths, OnlyTheSettingsFlagFilesAreAccepted) {
  struct Case {
    const char* path;
    const char* name;  // null: refused
  };
  const Case cases[] = {
      {"/var/db/Quorbis/Settings/.cloudConfigHasActivationRecord",
       ".cloudConfigHasActivationRecord"},
      {"/var/db/Quorbis/Settings/.passcodePolicesAreInstalled", ".passcodePolicesAreInstalled"},
      {"/var/db/Quorbis/Settings/.profileChangeNeedsRestart", ".profileChangeNeedsRestart"},
      {"/var/db/Quorbis/Settings/.cloudConfigProfileInstalled", ".cloudConfigProfileInstalled"},
      {"/var/db/Quorbis/Settings/.cloudConfigUserSkippedEnrollment",
       ".cloudConfigUserSkippedEnrollment"},
      {".cloudConfigHasActivationRecord", nullptr},  // a bare name is no getter's path
      {"/var/db/Quorbis/Settings/.passcodePoliciesAreInstalled", nullptr},  // the file is "Polices"
      {"/var/db/Quorbis/Settings/.cloudConfigRecordFound", nullptr},        // a cache, not a flag
      {"/var/db/Quorbis/Settings/../Settings/.profileChangeNeedsRestart", nullptr},
      {"/var/db/Quorbis/Settings//.profileChangeNeedsRestart", nullptr},
      {"/var/db/Quorbis/Settings/.profileChangeNeedsRestart/", nullptr},
      {"/var/db/Quorbis/Settings/.profileChangeNeedsRestart\n", nullptr},
      {"/var/db/Quorbis/SettingsX/.profileChangeNeedsRestart", nullptr},
      {"/etc/passwd", nullptr},
      {"/var/db/Quorbis/Settings/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto name = hintFlagName(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name);
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST_F(FlagFilesTest, SetAndClearCreateAndRemoveTheFileUnderTheRoot) {
  const std::string path = "/var/db/Quorbis/Settings/.cloudConfigRecordNotFound";
  EXPECT_EQ(setHintFlag(path), 0);
  EXPECT_TRUE(stdfs::is_regular_file(settings() / ".cloudConfigRecordNotFound"));
  EXPECT_EQ(stdfs::file_size(settings() / ".cloudConfigRecordNotFound"), 0u);
  EXPECT_EQ(setHintFlag(path), 0);  // setting a set flag is no error
  EXPECT_EQ(clearHintFlag(path), 0);
  EXPECT_FALSE(stdfs::exists(settings() / ".cloudConfigRecordNotFound"));
  EXPECT_EQ(clearHintFlag(path), 0);  // neither is clearing a clear one
}

TEST_F(FlagFilesTest, RefusedPathsChangeNothingAndAreLogged) {
  platform::LogCapture capture;
  EXPECT_EQ(setHintFlag("/var/db/Quorbis/Settings/../../../../etc/x"), kFileStatusBadRequest);
  EXPECT_EQ(clearHintFlag("/var/db/Quorbis/Settings/.setupUser"), kFileStatusBadRequest);
  EXPECT_TRUE(capture.contains("not a hint flag file"));
  EXPECT_FALSE(stdfs::exists(root_ / "var"));
}

TEST_F(FlagFilesTest, ALinkedSettingsFolderIsNotFollowed) {
  stdfs::create_directories(root_ / "var/db/Quorbis");
  stdfs::create_directory_symlink(outside_.path(), settings());
  EXPECT_EQ(setHintFlag("/var/db/Quorbis/Settings/.profileChangeNeedsRestart"), kFileStatusFailed);
  EXPECT_EQ(writeCacheFile(".setupUser", qb::testing::bytesOf("<dict/>")), kFileStatusFailed);
  EXPECT_TRUE(stdfs::is_empty(outside_.path()));
}

TEST_F(FlagFilesTest, ProfilesFlagFollowsTheStore) {
  testing::TableProfileSource store;
  EXPECT_EQ(updateProfilesFlagFile(store), 0);
  EXPECT_FALSE(stdfs::exists(settings() / ".profilesAreInstalled"));

  store.byGuid["SOME-GUID"].push_back({{"PayloadIdentifier", "p"}});
  EXPECT_EQ(updateProfilesFlagFile(store), 0);
  EXPECT_TRUE(stdfs::is_regular_file(settings() / ".profilesAreInstalled"));

  store.failing = true;  // an unreadable store leaves the flag as it is
  EXPECT_EQ(updateProfilesFlagFile(store), kFileStatusFailed);
  EXPECT_TRUE(stdfs::exists(settings() / ".profilesAreInstalled"));

  store.failing = false;
  store.byGuid.clear();
  EXPECT_EQ(updateProfilesFlagFile(store), 0);
  EXPECT_FALSE(stdfs::exists(settings() / ".profilesAreInstalled"));
}

}  // namespace
}  // namespace qb::agentd
