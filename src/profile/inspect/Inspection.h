// Pieces of payload inspection that the tests and fuzz targets reach directly.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qb::inspect {

/// Whether `guess` equals `secret` byte for byte. The time taken depends on the two lengths only,
/// never on the bytes, so a caller timing it learns nothing about the secret's content.
bool constantTimeEquals(std::string_view secret, std::string_view guess);

/// The record cache file's content read as a dictionary (any property-list form), or null when it
/// is not one.
std::optional<plist::Dictionary> recordCacheFromBytes(std::span<const std::uint8_t> bytes);

/// "IsMDMUnremovable" of the record under "CloudConfigProfile" of an enrollment info dictionary,
/// read loosely as a boolean; false when any step is missing or of another kind.
bool enrollmentRecordIsMDMUnremovable(const plist::Dictionary* info);

}  // namespace qb::inspect
