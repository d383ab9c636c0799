/// \file Whether a value counts as true. Each reading rule of the system has one reader here, for
/// property-list values and archive objects alike (anything with asBoolean, asInteger, asReal and
/// asString); callers pick the rule by name instead of writing their own.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cmath>
#include <string_view>

namespace qb::plist {

/// A boolean true, or a number that is not zero (a NaN is not zero). Anything else, a string
/// included, and null are false.
template <typename V>
bool isTrueOrNonZero(const V* value) {
  if (value == nullptr) return false;
  if (const bool* flag = value->asBoolean()) return *flag;
  if (const Integer* integer = value->asInteger()) return integer->asUnsigned() != 0;
  if (const double* real = value->asReal()) return *real != 0;
  return false;
}

/// A boolean true, or a number whose integer part is not zero: 0.5 and a NaN are false, -1.5 is
/// true. Anything else and null are false.
template <typename V>
bool isTrueOrWholeNonZero(const V* value) {
  if (value == nullptr) return false;
  if (const bool* flag = value->asBoolean()) return *flag;
  if (const Integer* integer = value->asInteger()) return integer->asUnsigned() != 0;
  if (const double* real = value->asReal()) return !std::isnan(*real) && std::trunc(*real) != 0;
  return false;
}

/// Text read as a boolean: true when, after leading white space, an optional sign and leading
/// zeros, its first character is Y, y, T, t or a digit from 1 to 9 ("yes", "True", "  +1", "007");
/// false otherwise ("no", "0", "", "0x1").
QB_EXPORT bool textReadsTrue(std::string_view text);

/// A boolean as itself, a number as whether it is not zero, text as `textReadsTrue` reads it;
/// `defaultValue` for null and for every other kind.
template <typename V>
bool readBoolean(const V* value, bool defaultValue) {
  if (value == nullptr) return defaultValue;
  if (value->asBoolean() != nullptr || value->asInteger() != nullptr ||
      value->asReal() != nullptr) {
    return isTrueOrNonZero(value);
  }
  if (const std::string* text = value->asString()) return textReadsTrue(*text);
  return defaultValue;
}

}  // namespace qb::plist
