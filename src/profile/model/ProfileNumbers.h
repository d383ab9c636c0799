// How the profile reads the numbers of a document: its version and the removal delay. Shared by
// construction from a document and from a store record, so both read a value the same way.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>

namespace qb::profile {

/// "PayloadVersion": integers keep their sign (those above the signed range read as its top),
/// reals are truncated toward zero and clamped to the signed range (NaN is 0), booleans are 0 or
/// 1; anything else, and no value, is 0.
std::int64_t versionNumber(const plist::Value* value);

/// "DurationUntilRemoval" in seconds. Integers and reals are read alike: a negative delay (or
/// NaN) is no delay at all, so the profile is due at once; a delay beyond 2^64 - 1 seconds is
/// held there. Anything that is not a number is 0.
double removalDelaySeconds(const plist::Value& value);

}  // namespace qb::profile
