/*
 * Turns property-list numbers into a version and a removal delay, clamping values that the result
 * type or the limit cannot hold.
 */
#include "profile/model/ProfileNumbers.h"

#include <cmath>

namespace qb::profile {

namespace {
// 2^63 and 2^64 - 1 as doubles (the latter rounds to 2^64).
constexpr double kSignedLimit = 9223372036854775808.0;
constexpr double kLongestDelay = 18446744073709551615.0;
}  // namespace

std::int64_t versionNumber(const plist::Value* value) {
  if (value == nullptr) return 0;
  if (const plist::Integer* i = value->asInteger()) {
    return i->isUnsigned() ? INT64_MAX : i->asSigned();
  }
  if (const double* r = value->asReal()) {
    if (std::isnan(*r)) return 0;
    // The limits are tested before the cast, because converting an out-of-range double to an
    // integer is undefined. Within them, 2.9 becomes 2 and -2.9 becomes -2.
    if (*r >= kSignedLimit) return INT64_MAX;
    if (*r <= -kSignedLimit) return INT64_MIN;
    return static_cast<std::int64_t>(*r);
  }
  if (const bool* b = value->asBoolean()) return *b ? 1 : 0;
  return 0;
}

double removalDelaySeconds(const plist::Value& value) {
  if (const plist::Integer* i = value.asInteger()) {
    // Must come before the unsigned read, which is meant for values of zero and up.
    if (i->isNegative()) return 0;
    return static_cast<double>(i->asUnsigned());
  }
  if (const double* r = value.asReal()) {
    if (!(*r >= 0)) return 0;  // negative or NaN
    return *r >= kLongestDelay ? kLongestDelay : *r;
  }
  return 0;
}

}  // namespace qb::profile
