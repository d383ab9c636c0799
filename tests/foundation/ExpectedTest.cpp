#include <gtest/gtest.h>
#include <quorbis/foundation/Expected.h>

#include <string>

namespace {

struct Reason {
  std::string text;
};

// Reading the value of a failure is a bug in the caller; every way of reading it stops the process
// rather than handing out a value that is not there.
TEST(ExpectedDeathTest, EveryReadOfAFailureStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Result = qb::Expected<std::string, Reason>;
  Result failed = qb::Unexpected(Reason{"no"});
  const Result& constFailed = failed;
  EXPECT_DEATH((void)*failed, "");
  EXPECT_DEATH((void)*constFailed, "");
  EXPECT_DEATH((void)*std::move(failed), "");
  EXPECT_DEATH((void)failed->size(), "");
  EXPECT_DEATH((void)constFailed->size(), "");
  EXPECT_DEATH((void)failed.value(), "");
  EXPECT_EQ(constFailed.error().text, "no");

  Result held = std::string("yes");
  EXPECT_EQ(*held, "yes");
  EXPECT_EQ(held->size(), 3u);
  EXPECT_EQ(held.value(), "yes");
}

}  // namespace
