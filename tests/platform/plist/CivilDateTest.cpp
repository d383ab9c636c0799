#include <quorbis/foundation/CivilDate.h>

#include <gtest/gtest.h>

namespace qb::plist::civil {
namespace {

// Walks the calendar one day at a time with nothing but month lengths and checks both
// conversions on every day, across the 400-year cycle boundaries on either side of day zero.
TEST(CivilDate, DayCountsMatchAWalkThroughTheCalendar) {
  for (const std::int64_t startYear : {-801, 1599, 1969, 9599}) {
    std::int64_t days = daysFromCivil(startYear, 1, 1);
    std::int64_t year = startYear;
    int month = 1;
    int day = 1;
    for (int step = 0; step < 3 * 146097 / 2; ++step) {
      ASSERT_EQ(daysFromCivil(year, month, day), days) << year << "-" << month << "-" << day;
      const CivilDay back = civilFromDays(days);
      ASSERT_EQ(back.year, year);
      ASSERT_EQ(back.month, month);
      ASSERT_EQ(back.day, day);
      ++days;
      if (++day > daysInMonth(year, month)) {
        day = 1;
        if (++month > 12) {
          month = 1;
          ++year;
        }
      }
    }
  }
}

TEST(CivilDate, SplitDaysRoundsTowardThePast) {
  const struct {
    std::int64_t seconds;
    std::int64_t day;
    int second;
  } cases[] = {
      {0, 0, 0},          {86399, 0, 86399}, {86400, 1, 0},
      {-1, -1, 86399},    {-86400, -1, 0},   {-86401, -2, 86399},
  };
  for (const auto& c : cases) {
    const DayAndSecond split = splitDays(c.seconds);
    EXPECT_EQ(split.day, c.day) << c.seconds;
    EXPECT_EQ(split.second, c.second) << c.seconds;
  }
}

TEST(CivilDate, LeapYearsFollowTheGregorianRule) {
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_TRUE(isLeapYear(0));
  EXPECT_TRUE(isLeapYear(-4));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_FALSE(isLeapYear(2023));
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2000, 2), 29);
}

}  // namespace
}  // namespace qb::plist::civil
