/*
 * Tests edits to password policy files at two levels. withOptionLine(), optionLine() and
 * shadowFields() work on text alone and are checked against literal strings. updateShadow() hands
 * the lines of the shadow file to a callback and writes the changed lines back; its fixture
 * prepares an etc directory under a temporary root. One of those tests gives the file to uid 0 and
 * group 42, so it needs the rights for that.
 */
#include "platform/passwordpolicy/PasswordPolicyFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::platform::passwordpolicy {
namespace {

namespace fs = std::filesystem;

TEST(PasswordPolicyOptionsTest, OnlyTheFirstLineThatSetsTheOptionChanges) {
  struct Case {
    const char* text;
    OptionStyle style;
    // A line replaces the option's first setting or is appended if there is none; nullopt removes
    // the setting.
    std::optional<std::string> line;
    const char* expected;
  };
  // In the first case the comment and the longer name denyx are passed over, the indented deny=4
  // is replaced and the later deny = 6 stays. An appended line goes after a newline, which is
  // added if the text lacks one.
  const Case cases[] = {
      {"# deny = 3\ndenyx = 1\n  deny=4\ndeny = 6\n", OptionStyle::Equals, "deny = 5",
       "# deny = 3\ndenyx = 1\ndeny = 5\ndeny = 6\n"},
      {"audit\n", OptionStyle::Equals, "deny = 5", "audit\ndeny = 5\n"},
      {"audit", OptionStyle::Equals, "deny = 5", "audit\ndeny = 5\n"},
      {"audit\ndeny = 4\nsilent", OptionStyle::Equals, std::nullopt, "audit\nsilent"},
      {"PASS_MAX_DAYS\t99999\nPASS_MIN_DAYS 0\n", OptionStyle::Blank, "PASS_MAX_DAYS\t90",
       "PASS_MAX_DAYS\t90\nPASS_MIN_DAYS 0\n"},
      {"", OptionStyle::Blank, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The name follows from the style, so a new Blank case is searched for PASS_MAX_DAYS, whatever
    // its text holds.
    const std::string_view name = c.style == OptionStyle::Blank ? "PASS_MAX_DAYS" : "deny";
    EXPECT_EQ(withOptionLine(c.text, name, c.line, c.style), c.expected) << c.text;
  }
  // The line comes back as written, with its leading tab.
  EXPECT_EQ(optionLine("#deny = 1\n\tdeny\t= 2\n", "deny", OptionStyle::Equals), "\tdeny\t= 2");
  EXPECT_EQ(optionLine("denyx = 1\n", "deny", OptionStyle::Equals), std::nullopt);
}

TEST(PasswordPolicyOptionsTest, ShadowLinesOfNineFieldsOnly) {
  // Eight colons make nine fields; index 4 is the empty one between 0 and 7. The next line has one
  // colon fewer, and the third has nine fields but an empty name.
  EXPECT_EQ(shadowFields("bob:*:19000:0::7:::")->at(4), "");
  EXPECT_FALSE(shadowFields("bob:*:19000:0::7::"));
  EXPECT_FALSE(shadowFields(":*:19000:0::7:::"));
  EXPECT_FALSE(shadowFields("# comment"));
}

class ShadowUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "etc"); }
  qb::testing::TempRoot root_{"qbw"};
};

TEST_F(ShadowUpdateTest, TheRewriteKeepsModeAndGroupAndTakesTheRootsOwnLock) {
  qb::testing::writeFile(root_ / "etc/shadow", "bob:*:1:0::7:::\n");
  ASSERT_EQ(::chown((root_ / "etc/shadow").c_str(), 0, 42), 0);
  ASSERT_EQ(::chmod((root_ / "etc/shadow").c_str(), 0640), 0);
  auto updated = updateShadow([](std::vector<std::string>& lines) {
    lines[0] = "bob:*:1:0:30:7:::";
    return true;
  });
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(qb::testing::readFile(root_ / "etc/shadow"),
            qb::testing::bytesOf("bob:*:1:0:30:7:::\n"));
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "etc/shadow").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, 42u);
  EXPECT_TRUE(fs::exists(root_ / "etc/.pwd.lock"));
}

TEST_F(ShadowUpdateTest, ALinkedOrMissingShadowFileIsLeftAlone) {
  auto missing = updateShadow([](std::vector<std::string>&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The failed call must not leave a lock file behind.
  EXPECT_FALSE(fs::exists(root_ / "etc/.pwd.lock"));

  qb::testing::writeFile(root_ / "elsewhere", "bob:*:1:0::7:::\n");
  fs::create_symlink(root_ / "elsewhere", root_ / "etc/shadow");
  bool called = false;
  // The lambda sets the flag and returns true in one step; the flag staying false shows that the
  // link is refused before any lines are handed over.
  auto linked = updateShadow([&](std::vector<std::string>&) { return called = true; });
  EXPECT_FALSE(linked);
  EXPECT_FALSE(called);
  EXPECT_EQ(qb::testing::readFile(root_ / "elsewhere"), qb::testing::bytesOf("bob:*:1:0::7:::\n"));
  EXPECT_TRUE(fs::is_symlink(root_ / "etc/shadow"));
}

}  // namespace
}  // namespace qb::platform::passwordpolicy
