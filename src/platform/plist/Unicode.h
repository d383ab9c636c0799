// UTF-8 and UTF-16 helpers shared by the property-list readers and writers.
//
// Everything here is strict: UTF-8 must be well formed (no overlong forms, no encoded surrogates,
// nothing above U+10FFFF) and UTF-16 must pair every surrogate. A reader that meets anything else
// rejects the input; a writer refuses to write it.
#pragma once

#include <quorbis/foundation/Utf8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::plist::unicode {

/// True when every byte is below 0x80.
bool isAscii(std::span<const std::uint8_t> bytes);
inline bool isAscii(std::string_view text) {
  return isAscii({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

/// The number of UTF-16 code units `text` needs, or nothing when it is not well-formed UTF-8.
std::optional<std::size_t> utf16Length(std::string_view text);

/// Writes `text`, which must be well-formed UTF-8 (check with `utf16Length` first), as UTF-16
/// big-endian to `out`, which has room for `2 * utf16Length(text)` bytes. Returns the end.
std::uint8_t* writeUtf16BigEndian(std::string_view text, std::uint8_t* out);

enum class ByteOrder : std::uint8_t { BigEndian, LittleEndian };

/// Appends UTF-16 `bytes` (an even number of them, in `order`) to `out` as UTF-8. Returns false,
/// leaving `out` in an unspecified state, on an odd byte count or an unpaired surrogate; then
/// `errorAt`, when given, receives the offset in `bytes` of the unpaired unit (of the last byte for
/// an odd count). `out` may be left with spare capacity (up to three bytes per unit).
bool appendUtf16AsUtf8(std::span<const std::uint8_t> bytes, ByteOrder order, std::string& out,
                       std::size_t* errorAt = nullptr);

/// Appends one code point as UTF-8. Returns false (appending nothing) for a surrogate or a value
/// above U+10FFFF.
bool appendCodePoint(char32_t codePoint, std::string& out);

}  // namespace qb::plist::unicode
