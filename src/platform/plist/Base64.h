// Base64 in the standard alphabet (RFC 4648, "+/" and "=" padding), table-driven.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::base64 {

/// Characters that `size` bytes encode to, padding included.
constexpr std::size_t encodedLength(std::size_t size) { return (size + 2) / 3 * 4; }

/// Writes the padded encoding of `bytes`, without line breaks, to `out`, which must have room for
/// encodedLength(bytes.size()) characters. Returns the end of what was written.
char* encodeTo(std::span<const std::uint8_t> bytes, char* out);

/// The padded encoding of `bytes` on one line.
std::string encode(std::span<const std::uint8_t> bytes);
/// Appends the padded encoding of `bytes`, on one line, to `out`.
void appendEncoded(std::span<const std::uint8_t> bytes, std::string& out);

enum class Whitespace : std::uint8_t {
  Skip,    // space, tab, LF and CR may appear anywhere (wrapped lines, indentation)
  Reject,  // every character must belong to the encoding
};

struct DecodeError {
  std::string_view reason;  // "invalid base64 character", "bad base64 padding"...
  std::size_t offset = 0;   // in the text
};

/// Decodes `text`. Refuses characters outside the alphabet, padding anywhere but at the end of the
/// last group, and text that does not end on a whole group (unpadded input). Bits left over in the
/// last group are ignored, as every decoder of this family does.
Expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                        Whitespace whitespace = Whitespace::Skip);

/// The most bytes that `textLength` characters can decode to.
constexpr std::size_t decodedLengthBound(std::size_t textLength) { return textLength / 4 * 3; }

/// As decode, writing to `out`, which must have room for decodedLengthBound(text.size()) bytes.
/// Returns the number of bytes written.
Expected<std::size_t, DecodeError> decodeTo(std::string_view text, std::uint8_t* out,
                                            Whitespace whitespace = Whitespace::Skip);

/// As decode, appending to `out`. On failure `out` is left as it was.
Expected<void, DecodeError> decodeAppend(std::string_view text, std::vector<std::uint8_t>& out,
                                         Whitespace whitespace = Whitespace::Skip);

}  // namespace qb::base64
