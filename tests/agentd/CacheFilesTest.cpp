#include "agentd/CacheFiles.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>

#include "FileSideFixture.h"
#include "agentd/AgentFolders.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using CacheFilesTest = testing::RootedTest;

std::vector<std::uint8_t> binary(const plist::Value& value) {
  auto bytes = plist::writeBinary(value);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(CacheFileNames, OnlyTheThreeCachesByNameOrSettingsPath) {
  EXPECT_EQ(cacheFileName(".cloudConfigRecordFound").value_or(""), ".cloudConfigRecordFound");
  EXPECT_EQ(cacheFileName(".setupUser").value_or(""), ".setupUser");
  EXPECT_EQ(cacheFileName("/var/db/Quorbis/Settings/.cloudConfigProfileInstalled").value_or(""),
            ".cloudConfigProfileInstalled");
  for (const char* refused : {".setupConfiguration", ".profilesAreInstalled", "../.setupUser",
                              "/tmp/.setupUser", ".setupUser/", "", "/var/db/Quorbis/Settings/"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(cacheFileName(refused));
  }
}

TEST_F(CacheFilesTest, WritesTheDictionaryAsXmlReadableByAll) {
  const plist::Dictionary record{{"CloudConfigProfile", plist::Dictionary{{"IsMandatory", true}}}};
  ASSERT_EQ(writeCacheFile(".cloudConfigRecordFound", binary(plist::Value(record))), 0);
  const auto path = settings() / ".cloudConfigRecordFound";
  const auto bytes = qb::testing::readFile(path);
  EXPECT_EQ(plist::detectFormat(bytes), plist::Format::Xml);
  auto read = plist::read(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, plist::Value(record));
  EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms(0644));

  // A second write replaces the first whole.
  ASSERT_EQ(writeCacheFile(".cloudConfigRecordFound", binary(plist::Dictionary{{"a", 1}})), 0);
  read = plist::read(qb::testing::readFile(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, plist::Value(plist::Dictionary{{"a", 1}}));
  std::size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(settings())) entries += e.exists();
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

TEST_F(CacheFilesTest, RefusesWhatIsNoDictionaryAndKeepsTheOldFile) {
  ASSERT_EQ(writeCacheFile(".setupUser", binary(plist::Dictionary{{"u", "v"}})), 0);
  const auto before = qb::testing::readFile(settings() / ".setupUser");
  EXPECT_EQ(writeCacheFile(".setupUser", binary(plist::Array{1, 2})), kFileStatusBadRequest);
  EXPECT_EQ(writeCacheFile(".setupUser", qb::testing::bytesOf("bplist00 garbage")),
            kFileStatusBadRequest);
  EXPECT_EQ(writeCacheFile(".setupUser", {}), kFileStatusBadRequest);
  EXPECT_EQ(writeCacheFile("/etc/shadow", binary(plist::Dictionary{})), kFileStatusBadRequest);
  EXPECT_EQ(qb::testing::readFile(settings() / ".setupUser"), before);
}

}  // namespace
}  // namespace qb::agentd
