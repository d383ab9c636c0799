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

TEST(Unicode, Utf16RejectsUnpairedSurrogatesAndOddLengths) {
  const std::u16string bad[] = {u"\xD800", u"a\xD800z", u"\xDC00", u"\xDC00\xD800"};
  for (const auto& units : bad) {
    std::string out;
    EXPECT_FALSE(appendUtf16AsUtf8(utf16be(units), ByteOrder::BigEndian, out));
  }
  std::string out;
  const std::uint8_t odd[] = {0x00, 0x41, 0x00};
  EXPECT_FALSE(appendUtf16AsUtf8(odd, ByteOrder::BigEndian, out));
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
