// Character rules of XML 1.0 that the reader and the writer share: which code points a document may
// carry, and UTF-8 validation of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::plist::xml {

/// True for the code points XML 1.0 allows in a document: tab, LF, CR, U+0020..U+D7FF,
/// U+E000..U+FFFD and U+10000..U+10FFFF.
constexpr bool isXmlChar(std::uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000) return false;
  if (c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

constexpr bool isXmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// The length (2 to 4) of the multi-byte UTF-8 sequence at `p` when it is well formed (shortest
/// form, no surrogate, at most U+10FFFF) and encodes an XML character; 0 otherwise. `p` points at a
/// byte of 0x80 or above.
inline std::size_t multiByteXmlChar(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;                   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;                  // UTF-16 surrogates
    if (b0 == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace qb::plist::xml
