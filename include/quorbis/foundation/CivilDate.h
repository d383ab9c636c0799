/// \file Calendar arithmetic on the proleptic Gregorian calendar in UTC, for every reader, writer
/// and printer of dates in the library.
///
/// Days are counted from 1970-01-01 (negative before it) in 64-bit integers, so any year a
/// 64-bit second count can reach converts exactly; no routine depends on the C library's time
/// zone or range.
#pragma once

#include <cstdint>

namespace qb::plist::civil {

struct CivilDay {
  std::int64_t year = 0;  ///< astronomical numbering: year 0 is 1 BC
  int month = 0;          ///< 1..12
  int day = 0;            ///< 1..31
};

constexpr bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

/// `month` is 1..12.
constexpr int daysInMonth(std::int64_t year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

/// Days from 1970-01-01 to the given date (negative before it).
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

/// The date of a day counted from 1970-01-01.
constexpr CivilDay civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilDay t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
  return t;
}

/// A whole second count split into the day it falls on and the second of that day (0..86399),
/// rounding toward the past for negative counts.
struct DayAndSecond {
  std::int64_t day = 0;
  int second = 0;
};

constexpr DayAndSecond splitDays(std::int64_t seconds) {
  std::int64_t day = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --day;
  }
  return {day, static_cast<int>(rest)};
}

// Known days, checked by the compiler.
static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2001, 1, 1) == 11323);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).day == 31);
static_assert(civilFromDays(daysFromCivil(2000, 2, 29)).month == 2);
static_assert(splitDays(-1).day == -1 && splitDays(-1).second == 86399);

}  // namespace qb::plist::civil
