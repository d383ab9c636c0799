#include "platform/plist/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::plist::unicode {
namespace {

std::vector<std::uint8_t> utf16be(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u));
  }
  return out;
}

TEST(Unicode, Utf8ValidationIsStrict) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t units;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain ascii, long enough for the word loop", true, 42},
      {"caf\xC3\xA9", true, 4},
      {"\xE2\x82\xAC", true, 1},       // U+20AC
      {"\xF0\x9F\x98\x80", true, 2},   // U+1F600, a surrogate pair
      {"\xF4\x8F\xBF\xBF", true, 2},   // U+10FFFF
      {"\xC0\xAF", false, 0},          // overlong '/'
      {"\xE0\x80\xAF", false, 0},      // overlong, three bytes
      {"\xED\xA0\x80", false, 0},      // encoded surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\x80", false, 0},              // lone continuation
      {"abc\xE2\x82", false, 0},       // truncated at the end
      {"\xFF", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
    const auto units = utf16Length(c.text);
    ASSERT_EQ(units.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*units, c.units);
    }
  }
}

TEST(Unicode, Utf16RoundTripsThroughUtf8) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  std::vector<std::uint8_t> be(2 * *utf16Length(text));
  EXPECT_EQ(writeUtf16BigEndian(text, be.data()), be.data() + be.size());
  EXPECT_EQ(be, utf16be(u"a\u00E9\u20AC\U0001F600z"));

  std::string back;
  ASSERT_TRUE(appendUtf16AsUtf8(be, ByteOrder::BigEndian, back));
  EXPECT_EQ(back, text);

  std::vector<std::uint8_t> le(be);
  for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  std::string fromLe = "prefix:";
  ASSERT_TRUE(appendUtf16AsUtf8(le, ByteOrder::LittleEndian, fromLe));
  EXPECT_EQ(fromLe, "prefix:" + text);
}

TEST(Unicode, Utf8ScanNamesTheFirstBadByteWhereverItFalls) {
  // The ASCII fast path steps sixteen and eight bytes at a time: a bad sequence at any position of
  // a long text, before or after multi-byte characters, is found at its lead byte.
  const std::string bads[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const std::string& prefix : {std::string(), std::string("\xC3\xA9\xE2\x82\xAC")}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (const std::string& bad : bads) {
        const std::string text = prefix + std::string(at, 'a') + bad + std::string(20, 'z');
        SCOPED_TRACE(testing::Message() << "prefix " << prefix.size() << " at " << at);
        const Utf8Scan scan = scanUtf8(text);
        ASSERT_FALSE(scan.valid());
        EXPECT_EQ(scan.invalidAt, prefix.size() + at);
        EXPECT_EQ(scan.utf16Units, (prefix.empty() ? 0 : 2) + at);
        EXPECT_FALSE(isValidUtf8(text));
      }
      const std::string good = prefix + std::string(at, 'a') + "\xF0\x9F\x98\x80" + "z";
      const Utf8Scan scan = scanUtf8(good);
      ASSERT_TRUE(scan.valid());
      EXPECT_EQ(scan.utf16Units, (prefix.empty() ? 0 : 2) + at + 3);
    }
  }
}

TEST(Unicode, DecodeAgreesWithTheValidatorOnEverySequence) {
  // Every lead byte outside ASCII and every second byte, followed by continuation bytes: one
  // sequence decodes exactly when it validates, and its code point survives the trip back through
  // appendCodePoint.
  for (int lead = 0x80; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      std::string text{static_cast<char>(lead), static_cast<char>(second), '\x80', '\xBF'};
      for (std::size_t length = 1; length <= 4; ++length) {
        const std::string_view sequence(text.data(), length);
        char32_t codePoint = 0xFFFFFFFF;
        const std::size_t n = decodeUtf8(sequence, codePoint);
        ASSERT_EQ(n == length, isValidUtf8(sequence)) << lead << " " << second << " " << length;
        if (n == length) {
          std::string back;
          ASSERT_TRUE(appendCodePoint(codePoint, back));
          EXPECT_EQ(back, sequence);
        }
      }
    }
  }
  char32_t ascii = 0;
  EXPECT_EQ(decodeUtf8("A\xC3\xA9", ascii), 1u);
  EXPECT_EQ(ascii, U'A');
  char32_t untouched = 7;
  EXPECT_EQ(decodeUtf8("", untouched), 0u);
  EXPECT_EQ(untouched, 7u);
}

TEST(Unicode, Utf16RejectsUnpairedSurrogatesAndOddLengths) {
  // The offset of the unit at fault, in bytes, past an ASCII run long enough for the four-unit
  // step in either byte order.
  const struct {
    std::u16string units;
    std::size_t at;
  } bad[] = {
      {u"\xD800", 0},
      {u"a\xD800z", 2},
      {u"\xDC00", 0},
      {u"\xDC00\xD800", 0},
      {u"abcdefgh\xD800", 16},
      {u"abcdefghi\xDBFF\xD800", 18},
      {u"abcdefg\u00E9\xDFFF", 16},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.at);
    std::vector<std::uint8_t> be = utf16be(c.units);
    std::string out;
    std::size_t at = 99;
    EXPECT_FALSE(appendUtf16AsUtf8(be, ByteOrder::BigEndian, out, &at));
    EXPECT_EQ(at, c.at);
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    at = 99;
    EXPECT_FALSE(appendUtf16AsUtf8(be, ByteOrder::LittleEndian, out, &at));
    EXPECT_EQ(at, c.at);
  }
  std::string out;
  std::size_t at = 0;
  const std::uint8_t odd[] = {0x00, 0x41, 0x00};
  EXPECT_FALSE(appendUtf16AsUtf8(odd, ByteOrder::BigEndian, out, &at));
  EXPECT_EQ(at, 2u);
}

TEST(Unicode, Utf16AsciiRunsConvertAroundOtherUnits) {
  // One non-ASCII unit (U+00FF, whose high byte is zero in both orders) at every position of a
  // run: the four-unit step must hand it to the per-unit path.
  for (std::size_t at = 0; at < 13; ++at) {
    std::u16string units(13, u'x');
    units[at] = u'\u00FF';
    std::string expected(13, 'x');
    expected.replace(at, 1, "\xC3\xBF");
    std::vector<std::uint8_t> be = utf16be(units);
    std::string out;
    ASSERT_TRUE(appendUtf16AsUtf8(be, ByteOrder::BigEndian, out));
    EXPECT_EQ(out, expected) << at;
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    out.clear();
    ASSERT_TRUE(appendUtf16AsUtf8(be, ByteOrder::LittleEndian, out));
    EXPECT_EQ(out, expected) << at;
  }
}

TEST(Unicode, AppendCodePointRefusesSurrogatesAndBeyondRange) {
  std::string out;
  EXPECT_TRUE(appendCodePoint(0x41, out));
  EXPECT_TRUE(appendCodePoint(0x10FFFF, out));
  EXPECT_FALSE(appendCodePoint(0xD800, out));
  EXPECT_FALSE(appendCodePoint(0x110000, out));
  EXPECT_EQ(out, "A\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace qb::plist::unicode
