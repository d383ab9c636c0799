/*
 * Checks how the system integrity setting is parsed and when the file holding it is believed. The
 * parser is tested alone on literals, then the file is written into a temporary root and its
 * owner, mode, kind or content is changed. A missing file grants nothing but is no error, while a
 * file that cannot be relied on is an error and grants nothing either. The file tests need
 * super-user rights for chown.
 */
#include "platform/integrity/SystemIntegrity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::platform::integrity {
namespace {

TEST(SystemIntegrityTest, ContentsAreExactlyOneNumber) {
  struct Case {
    const char* contents;
    std::optional<std::uint32_t> expected;
  };
  // Decimal and hexadecimal are accepted, with white space around the number. 4294967295 is the
  // largest value; one more must be refused, not wrapped to 0.
  const Case cases[] = {
      {"16", 16},
      {" 16\n", 16},
      {"0x10", 16},
      {"0X1f\n", 31},
      {"4294967295", UINT32_MAX},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-16", std::nullopt},
      {"+16", std::nullopt},
      {"16 17", std::nullopt},
      {"sixteen", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_EQ(parseAllowances(c.contents), c.expected);
  }
  // The explicit length keeps the NUL in the view; a plain C string would end at "16" and be
  // accepted.
  EXPECT_EQ(parseAllowances(std::string_view("16\0", 3)), std::nullopt);
}

class SystemIntegrityFileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "etc/quorbis"); }
  std::filesystem::path file() const { return root_ / "etc/quorbis/system-integrity"; }

  qb::testing::TempRoot root_;
};

TEST_F(SystemIntegrityFileTest, OnlyASettingNoOneElseCanWriteGrants) {
  ASSERT_TRUE(grantedAllowances());
  EXPECT_EQ(*grantedAllowances(), 0u);
  EXPECT_FALSE(systemIntegrityAllows(kAllowanceInternalUse));

  // 0x18 is 24, or 16 + 8. Bit 0 is clear, so the request that adds 1 must fail: every requested
  // bit has to be granted.
  qb::testing::writeFile(file(), "0x18\n");
  ::chmod(file().c_str(), 0644);
  ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
  ASSERT_TRUE(grantedAllowances());
  EXPECT_EQ(*grantedAllowances(), 24u);
  EXPECT_TRUE(systemIntegrityAllows(kAllowanceInternalUse));
  EXPECT_FALSE(systemIntegrityAllows(kAllowanceInternalUse | 1));

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"writable by its group", [&] { ::chmod(file().c_str(), 0664); }},
      {"writable by everyone", [&] { ::chmod(file().c_str(), 0646); }},
      {"owned by another user", [&] { (void)!::chown(file().c_str(), 65534, 0); }},
      {"a link to a granting file",
       [&] {
         // The renamed file keeps its owner, mode and content, so only the link can be the reason
         // for refusal.
         const auto target = root_ / "granting";
         std::filesystem::rename(file(), target);
         std::filesystem::create_symlink(target, file());
       }},
      {"not a number", [&] { qb::testing::writeFile(file(), "yes"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an acceptable file. Removing first also drops the link an earlier
    // case left, so the write cannot go through it.
    std::filesystem::remove(file());
    std::filesystem::remove(root_ / "granting");
    qb::testing::writeFile(file(), "16");
    ::chmod(file().c_str(), 0644);
    ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
    c.spoil();
    EXPECT_FALSE(grantedAllowances());
    EXPECT_FALSE(systemIntegrityAllows(kAllowanceInternalUse));
  }
}

}  // namespace
}  // namespace qb::platform::integrity
