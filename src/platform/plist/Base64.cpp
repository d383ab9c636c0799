/*
 * Converts bytes to padded base64 and back through lookup tables built at compile time. The
 * encoder handles three bytes at a time and then pads the rest. The decoder runs a fast loop over
 * clean groups of four characters and falls back to a slower one for white space, padding and
 * errors. encodeTo and decodeTo write into memory the caller has sized; the string and vector
 * forms enlarge their output, call these two and, when decoding, trim it to the bytes written.
 */
#include "platform/plist/Base64.h"

#include <array>
#include <cstring>

namespace qb::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input, so three bytes take two lookups.
constexpr std::array<std::uint16_t, 4096> makePairs() {
  std::array<std::uint16_t, 4096> pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    // The upper six bits of the index pick the first character, the lower six the second.
    const auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
    // Stored in memory order: the first character at the lower address.
    pairs[i] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  return pairs;
}
constexpr std::array<std::uint16_t, 4096> kPairs = makePairs();

// Alphabet values are 0 to 63, so their top two bits are clear. Each of these markers has at least
// one of them set, which lets the decoder test four characters with one mask.
constexpr std::uint8_t kSpace = 0x40;
constexpr std::uint8_t kPad = 0x41;
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecode() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table[' '] = table['\t'] = table['\n'] = table['\r'] = kSpace;
  table['='] = kPad;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = makeDecode();

}  // namespace

// `out` needs four characters for every started group of three bytes. Returns the end of what was
// written and adds no terminator.
char* encodeTo(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    // "Man" is 0x4D616E: 0x4D6 looks up "TW" and 0x16E looks up "Fu".
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    const std::uint16_t a = kPairs[v >> 12];
    const std::uint16_t b = kPairs[v & 0xFFF];
    std::memcpy(out, &a, 2);
    std::memcpy(out + 2, &b, 2);
    out += 4;
  }
  // One byte left gives two characters and two pads: "M" becomes "TQ==". Two bytes give three and
  // one: "Ma" becomes "TWE=".
  if (n == 1) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[(p[0] & 3) << 4];
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (n == 2) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    out[2] = kAlphabet[(p[1] & 15) << 2];
    out[3] = '=';
    out += 4;
  }
  return out;
}

void appendEncoded(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + encodedLength(bytes.size()));
  // The pointer is taken after the resize, which may have moved the string's storage.
  encodeTo(bytes, out.data() + start);
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendEncoded(bytes, out);
  return out;
}

// Returns the number of bytes written. On failure, groups before the bad one may already be in
// `out`, and the error carries the offset in `text`.
Expected<std::size_t, DecodeError> decodeTo(std::string_view text, std::uint8_t* const out,
                                            Whitespace whitespace) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  std::uint8_t* w = out;
  const unsigned char* p = begin;
  auto fail = [&](std::string_view reason, const unsigned char* at) {
    return Unexpected(DecodeError{reason, static_cast<std::size_t>(at - begin)});
  };

  for (;;) {
    // Whole groups of alphabet characters: the common case between line breaks.
    while (end - p >= 4) {
      const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
      // Nothing of this group has been consumed yet, so the slower loop reads it again from its
      // first character.
      if ((a | b | c | d) & 0xC0) break;
      const std::uint32_t v =
          (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      w[0] = static_cast<std::uint8_t>(v >> 16);
      w[1] = static_cast<std::uint8_t>(v >> 8);
      w[2] = static_cast<std::uint8_t>(v);
      w += 3;
      p += 4;
    }
    // One group, character by character, across white space, up to padding or the end.
    std::uint8_t q[4];
    int n = 0;
    while (n < 4 && p < end) {
      const std::uint8_t v = kDecode[*p];
      if (v < 64) {
        q[n++] = v;
        ++p;
      } else if (v == kSpace && whitespace == Whitespace::Skip) {
        ++p;
      } else if (v == kPad) {
        // The pad is left unread for the padding check further down.
        break;
      } else {
        return fail("invalid base64 character", p);
      }
    }
    if (n == 4) {
      const std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) |
                              (std::uint32_t{q[2]} << 6) | q[3];
      w[0] = static_cast<std::uint8_t>(v >> 16);
      w[1] = static_cast<std::uint8_t>(v >> 8);
      w[2] = static_cast<std::uint8_t>(v);
      w += 3;
      // The group is complete, so the fast loop can resume.
      continue;
    }
    if (p == end) {
      // Unpadded input is refused: "TQ" ends here with two characters held.
      if (n != 0) return fail("incomplete base64 group", p);
      break;
    }
    // At "=": the group must hold two or three characters, padded to four, and nothing but white
    // space may follow.
    if (n < 2) return fail("bad base64 padding", p);
    int pads = 0;
    while (p < end) {
      const std::uint8_t v = kDecode[*p];
      // Two characters allow two pads and three allow one; a further "=" falls through to the
      // error.
      if (v == kPad && pads < 4 - n) {
        ++pads;
      } else if (!(v == kSpace && whitespace == Whitespace::Skip)) {
        return fail(v == kPad || v < 64 ? "bad base64 padding" : "invalid base64 character", p);
      }
      ++p;
    }
    // Catches too few pads, as in "TQ=".
    if (pads != 4 - n) return fail("bad base64 padding", p);
    // For "TQ==" the values 19 and 16 give 76 | 1 = 77, the byte "M".
    w[0] = static_cast<std::uint8_t>((q[0] << 2) | (q[1] >> 4));
    if (n == 3) {
      w[1] = static_cast<std::uint8_t>((q[1] << 4) | (q[2] >> 2));
    }
    // Two characters carry one byte, three carry two.
    w += n - 1;
    break;
  }
  return static_cast<std::size_t>(w - out);
}

Expected<void, DecodeError> decodeAppend(std::string_view text, std::vector<std::uint8_t>& out,
                                         Whitespace whitespace) {
  const std::size_t start = out.size();
  // Room for the largest possible result, since decodeTo does not check space itself.
  out.resize(start + decodedLengthBound(text.size()));
  auto written = decodeTo(text, out.data() + start, whitespace);
  if (!written) {
    // Gives the caller back the vector's earlier contents, without the partial output.
    out.resize(start);
    return Unexpected(written.error());
  }
  out.resize(start + *written);
  return {};
}

Expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                        Whitespace whitespace) {
  std::vector<std::uint8_t> out;
  auto done = decodeAppend(text, out, whitespace);
  if (!done) return Unexpected(std::move(done).error());
  return out;
}

}  // namespace qb::base64
