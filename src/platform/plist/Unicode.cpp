#include "platform/plist/Unicode.h"

#include <bit>
#include <cstring>

namespace qb::plist::unicode {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Length of the ASCII run at the start of [p, end): sixteen bytes a step, then eight, then one.
std::size_t asciiPrefix(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* start = p;
  while (end - p >= 16) {
    if ((load64(p) | load64(p + 8)) & kHighBits) break;
    p += 16;
  }
  if (end - p >= 8 && !(load64(p) & kHighBits)) p += 8;
  while (p < end && *p < 0x80) ++p;
  return static_cast<std::size_t>(p - start);
}

inline void putUnit(std::uint8_t*& out, std::uint16_t unit) {
  out[0] = static_cast<std::uint8_t>(unit >> 8);
  out[1] = static_cast<std::uint8_t>(unit);
  out += 2;
}

inline char* putUtf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

bool isAscii(std::span<const std::uint8_t> bytes) {
  return asciiPrefix(bytes.data(), bytes.data() + bytes.size()) == bytes.size();
}

bool isValidUtf8(std::string_view text) { return scanUtf8(text).valid(); }

std::optional<std::size_t> utf16Length(std::string_view text) {
  const Utf8Scan scan = scanUtf8(text);
  if (!scan.valid()) return std::nullopt;
  return scan.utf16Units;
}

Utf8Scan scanUtf8(std::string_view text) {
  const std::uint8_t* const begin = bytesOf(text);
  const std::uint8_t* p = begin;
  const std::uint8_t* end = p + text.size();
  std::size_t units = 0;
  auto invalid = [&] { return Utf8Scan{static_cast<std::size_t>(p - begin), units}; };
  while (p < end) {
    if (*p < 0x80) {
      const std::size_t run = asciiPrefix(p, end);
      units += run;
      p += run;
      continue;
    }
    // Stay in this loop through a run of non-ASCII text: the second-byte ranges rule out
    // overlong forms, surrogates and values above U+10FFFF without decoding the code point.
    do {
      const std::uint8_t lead = *p;
      const std::size_t left = static_cast<std::size_t>(end - p);
      if (lead < 0x80) break;
      if (lead < 0xE0) {
        if (lead < 0xC2 || left < 2 || (p[1] & 0xC0) != 0x80) return invalid();
        p += 2;
        units += 1;
      } else if (lead < 0xF0) {
        if (left < 3 || (p[2] & 0xC0) != 0x80) return invalid();
        const std::uint8_t second = p[1];
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        if (second < low || second > high) return invalid();
        p += 3;
        units += 1;
      } else {
        if (lead > 0xF4 || left < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
          return invalid();
        }
        const std::uint8_t second = p[1];
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high) return invalid();
        p += 4;
        units += 2;
      }
    } while (p < end);
  }
  return Utf8Scan{Utf8Scan::kValid, units};
}

std::size_t decodeUtf8(std::string_view text, char32_t& codePoint) {
  if (text.empty()) return 0;
  const std::uint8_t* p = bytesOf(text);
  const std::size_t left = text.size();
  const std::uint8_t lead = p[0];
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The same rule as scanUtf8: the lead fixes the length and the range of the second byte.
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  codePoint = value;
  return length;
}

std::uint8_t* writeUtf16BigEndian(std::string_view text, std::uint8_t* out) {
  // The text was validated (utf16Length), so each lead byte tells the length; the bounds checks
  // remain so that a caller's mistake cannot read past the end.
  const std::uint8_t* p = bytesOf(text);
  const std::uint8_t* end = p + text.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (lead < 0x80) {
      out[0] = 0;
      out[1] = lead;
      out += 2;
      ++p;
    } else if (lead < 0xE0 && left >= 2) {
      putUnit(out, static_cast<std::uint16_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F)));
      p += 2;
    } else if (lead < 0xF0 && left >= 3) {
      putUnit(out, static_cast<std::uint16_t>(((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) |
                                              (p[2] & 0x3F)));
      p += 3;
    } else if (left >= 4) {
      const char32_t cp = ((char32_t(lead & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F)) -
                          0x10000;
      putUnit(out, static_cast<std::uint16_t>(0xD800 | ((cp >> 10) & 0x3FF)));
      putUnit(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
      p += 4;
    } else {
      putUnit(out, 0xFFFD);  // not reached for validated text
      ++p;
    }
  }
  return out;
}

namespace {

template <bool kBig>
inline char32_t unitAt(const std::uint8_t* p) {
  return kBig ? (char32_t(p[0]) << 8) | p[1] : (char32_t(p[1]) << 8) | p[0];
}

// Converts `units` UTF-16 units at `p` to UTF-8 at `w` (room for three bytes a unit). Returns the
// end of the output, or null with `bad` set to the index of an unpaired surrogate.
template <bool kBig>
char* convertUtf16(const std::uint8_t* p, std::size_t units, char* w, std::size_t& bad) {
  // Four units below U+0080 at a time: each unit's high byte is zero and its low byte below 0x80.
  // The mask reads the eight bytes as a little-endian word.
  constexpr bool kLittleHost = std::endian::native == std::endian::little;
  constexpr std::uint64_t kNotAscii = kBig ? 0x80FF80FF80FF80FFULL : 0xFF80FF80FF80FF80ULL;
  constexpr unsigned kLowByte = kBig ? 1 : 0;
  std::size_t i = 0;
  while (i < units) {
    if (kLittleHost && units - i >= 4 && !(load64(p + 2 * i) & kNotAscii)) {
      const std::uint8_t* q = p + 2 * i + kLowByte;
      w[0] = static_cast<char>(q[0]);
      w[1] = static_cast<char>(q[2]);
      w[2] = static_cast<char>(q[4]);
      w[3] = static_cast<char>(q[6]);
      w += 4;
      i += 4;
      continue;
    }
    const char32_t u = unitAt<kBig>(p + 2 * i);
    if (u < 0x80) {
      *w++ = static_cast<char>(u);
      ++i;
    } else if (u < 0x800) {
      w[0] = static_cast<char>(0xC0 | (u >> 6));
      w[1] = static_cast<char>(0x80 | (u & 0x3F));
      w += 2;
      ++i;
    } else if (u - 0xD800 >= 0x800) {  // not a surrogate
      w[0] = static_cast<char>(0xE0 | (u >> 12));
      w[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      w[2] = static_cast<char>(0x80 | (u & 0x3F));
      w += 3;
      ++i;
    } else {
      const char32_t low = u < 0xDC00 && i + 1 < units ? unitAt<kBig>(p + 2 * i + 2) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        bad = i;
        return nullptr;
      }
      w = putUtf8(w, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    }
  }
  return w;
}

}  // namespace

bool appendUtf16AsUtf8(std::span<const std::uint8_t> bytes, ByteOrder order, std::string& out,
                       std::size_t* errorAt) {
  if (bytes.size() % 2 != 0) {
    if (errorAt) *errorAt = bytes.size() - 1;
    return false;
  }
  const std::size_t units = bytes.size() / 2;
  const std::size_t start = out.size();
  // Each unit becomes at most three bytes (a surrogate pair, two units, becomes four).
  out.resize(start + units * 3);
  std::size_t bad = 0;
  char* const w = order == ByteOrder::BigEndian
                      ? convertUtf16<true>(bytes.data(), units, out.data() + start, bad)
                      : convertUtf16<false>(bytes.data(), units, out.data() + start, bad);
  if (w == nullptr) {
    if (errorAt) *errorAt = 2 * bad;
    return false;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

bool appendCodePoint(char32_t codePoint, std::string& out) {
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) return false;
  char buffer[4];
  out.append(buffer, static_cast<std::size_t>(putUtf8(buffer, codePoint) - buffer));
  return true;
}

}  // namespace qb::plist::unicode
