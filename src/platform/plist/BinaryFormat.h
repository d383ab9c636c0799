// The layout of the binary property-list form ("bplist00"), shared by its reader and writer.
//
// A file is the 8-byte magic, the objects, an offset table (one big-endian offset per object, all
// of one width) and a 32-byte trailer:
//   [0..5]  unused, [6] offset width, [7] object-reference width,
//   [8..15] object count, [16..23] top object, [24..31] offset of the offset table.
// Every object starts with a marker byte: the high nibble is its type, the low nibble its size
// (0xF: the size follows as an integer object).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qb::plist::binary {

inline constexpr char kMagic[] = "bplist00";
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kTrailerSize = 32;

enum Marker : std::uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kFill = 0x0F,
  kInteger = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAsciiString = 0x50,
  kUtf16String = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kSet = 0xC0,
  kDictionary = 0xD0,
};

/// Sizes of 15 and more are written as an integer object after the marker.
inline constexpr std::uint8_t kSizeFollows = 0x0F;

// Dates are seconds since 2001-01-01. Both directions keep them to the years 1 to 9999, which
// every text form (and every peer) can show; beyond that, or NaN and infinities, is refused.
inline constexpr double kEarliestDate = -63113904000.0;  // 0001-01-01T00:00:00Z
inline constexpr double kDateLimit = 252423993600.0;     // 10000-01-01T00:00:00Z, excluded

inline bool isRepresentableDate(double seconds) {
  return std::isfinite(seconds) && seconds >= kEarliestDate && seconds < kDateLimit;
}

/// The unsigned big-endian number of `width` bytes (1 to 8) at `p`.
inline std::uint64_t readBigEndian(const std::uint8_t* p, unsigned width) {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return (std::uint64_t(p[0]) << 8) | p[1];
    case 4:
      return (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) |
             (std::uint64_t(p[2]) << 8) | p[3];
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      std::uint64_t v = 0;
      for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

}  // namespace qb::plist::binary
