// The text forms of leaves that the programs and the peer driver print.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/PlistText.h"

namespace qb::cli {
namespace {

using plist::Date;
using plist::Integer;

// Pins the exact text given for dates, integers, reals, JSON strings and Base64. The tests are
// independent and work on literal values chosen at the edges: century years, half microseconds,
// integer limits, signed zero and embedded zero bytes. A DateCase ties one moment to both fraction
// styles, so one row checks the fixed six digits and the trimmed form, which drops trailing zeros
// and, if nothing is left, the point too.
struct DateCase {
  double unixSeconds;
  const char* sixDigits;
  const char* trimmed;
};

// The century rows check the leap rule: 2000 has a 29 February, whereas 2100 has none, so
// 4107542400 is 1 March. Year 0 exists, the year before it is -0001, and years after 9999 simply
// take a fifth digit.
TEST(PlistText, DatesAreUtcOnTheProlepticCalendar) {
  const DateCase cases[] = {
      {978307200.0, "2001-01-01T00:00:00.000000Z", "2001-01-01T00:00:00Z"},
      {1098786813.0, "2004-10-26T10:33:33.000000Z", "2004-10-26T10:33:33Z"},
      {1098786813.5, "2004-10-26T10:33:33.500000Z", "2004-10-26T10:33:33.5Z"},
      // Before the reference date a fraction counts backwards from the next second.
      {978307199.75, "2000-12-31T23:59:59.750000Z", "2000-12-31T23:59:59.75Z"},
      {0.0, "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00Z"},
      {-1.0, "1969-12-31T23:59:59.000000Z", "1969-12-31T23:59:59Z"},
      {951782400.0, "2000-02-29T00:00:00.000000Z", "2000-02-29T00:00:00Z"},
      {-11676096000.0, "1600-01-01T00:00:00.000000Z", "1600-01-01T00:00:00Z"},
      {4107542400.0, "2100-03-01T00:00:00.000000Z", "2100-03-01T00:00:00Z"},
      {253402300799.0, "9999-12-31T23:59:59.000000Z", "9999-12-31T23:59:59Z"},
      {253402300800.0, "10000-01-01T00:00:00.000000Z", "10000-01-01T00:00:00Z"},
      {-62167219200.0, "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00Z"},
      {-62198755200.0, "-0001-01-01T00:00:00.000000Z", "-0001-01-01T00:00:00Z"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.sixDigits);
    // fromUnix counts from 1970, while a plain Date counts from the start of 2001, which is
    // 978307200 seconds later.
    const Date date = Date::fromUnix(c.unixSeconds);
    // value_or turns a refusal into an ordinary mismatch instead of reading an empty optional.
    EXPECT_EQ(formatDate(date, DateFraction::SixDigits).value_or("none"), c.sixDigits);
    EXPECT_EQ(formatDate(date, DateFraction::Trimmed).value_or("none"), c.trimmed);
  }
}

TEST(PlistText, DateFractionsRoundToTheMicrosecondHalfToEven) {
  // 2.5 us and 3.5 us after the reference date; 0.9999996 s carries into the next second.
  EXPECT_EQ(*formatDate(Date{0.0000025}, DateFraction::SixDigits), "2001-01-01T00:00:00.000002Z");
  EXPECT_EQ(*formatDate(Date{0.0000035}, DateFraction::SixDigits), "2001-01-01T00:00:00.000004Z");
  EXPECT_EQ(*formatDate(Date{0.9999996}, DateFraction::SixDigits), "2001-01-01T00:00:01.000000Z");
  EXPECT_EQ(*formatDate(Date{-0.25}, DateFraction::SixDigits), "2000-12-31T23:59:59.750000Z");
  // Half a microsecond before the reference date rounds up to it, so the text must not fall back
  // into the year 2000.
  EXPECT_EQ(*formatDate(Date{-0.0000005}, DateFraction::SixDigits), "2001-01-01T00:00:00.000000Z");
  EXPECT_EQ(*formatDate(Date{1.0000005}, DateFraction::SixDigits), "2001-01-01T00:00:01.000001Z");
}

TEST(PlistText, DatesWithoutACalendarFormAreRefused) {
  // The finite values matter as much as the special ones: -1e16 would still fit a 64-bit count of
  // seconds, but lies more than 300 million years back.
  for (const double s :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -1e16}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(formatDate(Date{s}, DateFraction::SixDigits).has_value());
  }
}

TEST(PlistText, IntegersAreExactAtBothEnds) {
  EXPECT_EQ(formatInteger(Integer(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(formatInteger(Integer(std::numeric_limits<std::int64_t>::max())),
            "9223372036854775807");
  // Above the signed range; printed as a signed number, the same bits would read -1.
  EXPECT_EQ(formatInteger(Integer::fromUnsigned(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(formatInteger(Integer(0)), "0");
  EXPECT_EQ(formatInteger(Integer(-42)), "-42");
}

TEST(PlistText, RealsAreShortestAndStayReals) {
  // The text is the shortest that reads back as the same double. Whole values get .0 so that they
  // are not taken for integers, unless an exponent already marks them, as in 1e+300.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {123456789012345680.0, "123456789012345680.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatReal(value), text);
    // NaN and the infinities are left out: NaN does not even equal itself.
    if (std::isfinite(value)) {
      const std::string back = formatReal(value);
      double parsed = 0;
      std::from_chars(back.data(), back.data() + back.size(), parsed);
      // The sign is compared separately because -0.0 == 0.0 holds.
      EXPECT_EQ(std::signbit(parsed), std::signbit(value));
      EXPECT_EQ(parsed, value);
    }
  }
}

TEST(PlistText, JsonStringsEscapeQuotesBackslashesAndControls) {
  std::string out;
  // The length of 12 is given because the text contains a zero byte, at which a plain literal
  // would end.
  appendJsonString(out, std::string_view("a\"b\\c\n\t\x01\x1f\x7f\0z", 12));
  EXPECT_EQ(out, R"("a\"b\\c\n\t\u0001\u001f)"
                 "\x7f"
                 R"(\u0000z")");
  out.clear();
  // Characters beyond ASCII pass through unchanged except U+2028 and U+2029, which JavaScript
  // counts as line ends.
  appendJsonString(out, "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9");
  EXPECT_EQ(out, "\"\xc3\xa9\xf0\x9f\x98\x80\\u2028\\u2029\"");
}

TEST(PlistText, Base64IsPadded) {
  // One leftover byte gives two digits and ==, two give three digits and =. The byte f is
  // 01100110, which splits into 25 and, after filling with zeros, 32: Zg==.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(base64Encode({p, bytes.size()}), text);
  }
}

}  // namespace
}  // namespace qb::cli
