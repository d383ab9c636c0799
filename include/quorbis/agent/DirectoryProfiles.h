/// \file Profiles kept in directory records (a user's, a group's or the computer's), as the
/// management agent gathers them: the framing of compressed attribute values, the
/// profile-information dictionary of one stored value, and the user data that marks a profile as
/// installed from the directory.
///
/// Framing: a 16-byte header ("BZ2a", the expanded length as 32-bit little-endian, 8 zero bytes)
/// followed by one bzip2 stream. The length in the header is only the sender's claim: expansion
/// refuses a claim above kBZip2FramedMaxLength and any stream that does not expand to exactly the
/// claimed length, and never allocates from the claim alone.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/// The largest expanded length a framed buffer may claim: the profile reader's own bound.
inline constexpr std::size_t kBZip2FramedMaxLength = 16u << 20;
inline constexpr std::size_t kBZip2FrameHeaderSize = 16;

/// Whether the agent holds directory-stored profiles for `userName` (null: the empty name).
/// False when the agent cannot be reached.
QB_EXPORT bool HasKYProfiles(const std::string_view* QB_NULLABLE userName);
/// The profile-information dictionaries of `userName`'s directory-stored profiles (null name: the
/// empty name), possibly none; nothing when the agent cannot be reached or its reply is unusable.
QB_EXPORT std::optional<qb::plist::Array> GetKYProfiles(
    const std::string_view* QB_NULLABLE userName);

/// One stored attribute value (framed or plain property-list bytes) as a profile-information
/// dictionary: "Data", "Filename", "KYAttributeUUID", "KYType", "KYNode", with "CompressedData"
/// expanded into "Data" where it can be. Nothing for null data and for bytes that are no
/// property-list dictionary.
QB_EXPORT std::optional<qb::plist::Dictionary> KYDataToProfileInfo(
    const qb::plist::Data* QB_NULLABLE data);
/// {"ManagedSource": "KY"} plus "KY_RecordType", "KY_RecordNode" and "KY_AttributeUUID" from the
/// info's non-empty "KYType", "KYNode" and "KYAttributeUUID".
QB_EXPORT qb::plist::Dictionary GetUserDataForKYProfile(const qb::plist::Dictionary& info);

/// At least a header long and starting with "BZ2a".
QB_EXPORT bool IsBZip2Compressed(std::span<const std::uint8_t> data);
/// `data` framed: nothing when it is too large to frame or the compressor fails.
QB_EXPORT std::optional<std::vector<std::uint8_t>> BZip2Compress(
    std::span<const std::uint8_t> data);
/// The expansion of a framed buffer; nothing for one that is not framed, claims more than
/// kBZip2FramedMaxLength, is damaged, truncated, followed by other bytes, or expands to another
/// length than it claims (each logged).
QB_EXPORT std::optional<std::vector<std::uint8_t>> BZip2Decompress(
    std::span<const std::uint8_t> data);
