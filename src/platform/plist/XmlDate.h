// Calendar arithmetic for the XML date form "YYYY-MM-DDTHH:MM:SSZ": proleptic Gregorian, UTC, years
// 0001 to 9999, in 64-bit integers so no year in that range overflows.
#pragma once

#include <cstdint>

namespace qb::plist::xml {

struct CivilTime {
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

constexpr bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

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
constexpr void civilFromDays(std::int64_t z, CivilTime& t) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
}

/// Seconds from the property-list epoch (2001-01-01T00:00:00Z) to `t`.
constexpr std::int64_t secondsSinceReference(const CivilTime& t) {
  constexpr std::int64_t kReferenceDay = daysFromCivil(2001, 1, 1);
  return (daysFromCivil(t.year, t.month, t.day) - kReferenceDay) * 86400 + t.hour * 3600 +
         t.minute * 60 + t.second;
}

/// The first and last whole seconds the form can write.
inline constexpr std::int64_t kFirstSecond = secondsSinceReference({1, 1, 1, 0, 0, 0});
inline constexpr std::int64_t kLastSecond = secondsSinceReference({9999, 12, 31, 23, 59, 59});

/// The calendar time of a whole second since the reference date.
constexpr CivilTime civilFromSeconds(std::int64_t s) {
  constexpr std::int64_t kReferenceDay = daysFromCivil(2001, 1, 1);
  std::int64_t days = s / 86400;
  std::int64_t rest = s % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilTime t;
  civilFromDays(days + kReferenceDay, t);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

}  // namespace qb::plist::xml
