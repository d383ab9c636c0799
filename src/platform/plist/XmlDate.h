// The XML date form "YYYY-MM-DDTHH:MM:SSZ": years 0001 to 9999 of the proleptic Gregorian calendar,
// in UTC, counted in seconds from the property-list epoch.
#pragma once

#include <quorbis/foundation/CivilDate.h>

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

using civil::daysFromCivil;
using civil::daysInMonth;
using civil::isLeapYear;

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
  const civil::DayAndSecond split = civil::splitDays(s);
  const civil::CivilDay day = civil::civilFromDays(split.day + kReferenceDay);
  CivilTime t;
  t.year = day.year;
  t.month = day.month;
  t.day = day.day;
  t.hour = split.second / 3600;
  t.minute = split.second / 60 % 60;
  t.second = split.second % 60;
  return t;
}

}  // namespace qb::plist::xml
