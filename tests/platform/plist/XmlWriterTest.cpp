/*
 * Builds Value trees, passes them to writeXml and judges the result from several sides: the exact
 * text of one document, the width of base64 lines, the errors for values the form can't hold, and
 * what comes back when the text is read again. Reading back is done by readXml, which must return
 * an equal value, and by Python's plistlib, run as a child process. The refusals are driven by a
 * table that feeds a parameterised test, one row per value. All helpers work on the WriteResult or
 * on its bytes turned into a string, so the tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/TestSupport.h"

namespace qb::plist {
namespace {

using ::testing::HasSubstr;

// A failed write becomes an empty string, so a comparison made through this helper then fails with
// a plain mismatch. Tests that want the error message check the result themselves first.
std::string text(const WriteResult& written) {
  return written ? std::string(written->begin(), written->end()) : std::string();
}

TEST(XmlWriter, WritesTheConventionalLayout) {
  // The members are expected in the order given here. The carriage return must come out as a
  // character reference, because an XML parser turns a raw one into a line feed. The date counts
  // seconds from the start of 2001: 120479613 is 1394 days and 38013 seconds, which gives
  // 2004-10-26 at 10:33:33.
  const Value value = Dictionary{
      {"name", "a & <b> \r"},
      {"count", 42},
      {"ratio", 0.5},
      {"on", true},
      {"off", false},
      {"when", Date{120479613}},
      {"blob", Data(std::string_view("Hello"))},
      {"list", Array{Integer(-1), Dictionary{}, Array{}}},
      {"ref", Uid{7}},
  };
  const auto written = writeXml(value);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(text(written),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>name</key>\n"
            "\t<string>a &amp; &lt;b&gt; &#13;</string>\n"
            "\t<key>count</key>\n"
            "\t<integer>42</integer>\n"
            "\t<key>ratio</key>\n"
            "\t<real>0.5</real>\n"
            "\t<key>on</key>\n"
            "\t<true/>\n"
            "\t<key>off</key>\n"
            "\t<false/>\n"
            "\t<key>when</key>\n"
            "\t<date>2004-10-26T10:33:33Z</date>\n"
            "\t<key>blob</key>\n"
            "\t<data>\n"
            "\tSGVsbG8=\n"
            "\t</data>\n"
            "\t<key>list</key>\n"
            "\t<array>\n"
            "\t\t<integer>-1</integer>\n"
            "\t\t<dict/>\n"
            "\t\t<array/>\n"
            "\t</array>\n"
            "\t<key>ref</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>7</integer>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

// The first line of base64 inside the first <data> element.
std::string firstDataLine(const std::string& xml) {
  // Seven is the length of the opening tag with its line feed, so start is the first character of
  // the next line, and that line's tabs are part of the result. The text must hold a data element.
  const std::size_t start = xml.find("<data>\n") + 7;
  return xml.substr(start, xml.find('\n', start) - start);
}

TEST(XmlWriter, WrapsDataAtSeventySixColumnsLessTheIndentation) {
  // 200 bytes make 268 base64 characters, enough to fill the first line at either width tested
  // here.
  const Data blob(std::vector<std::uint8_t>(200, 0xAB));
  EXPECT_EQ(firstDataLine(text(writeXml(Value(blob)))).size(), 76u);
  // Three levels down: indented by three tabs, 76 - 3 * 8 characters of base64.
  const std::string deep =
      firstDataLine(text(writeXml(Value(Array{Value(Array{Value(Array{Value(blob)})})}))));
  EXPECT_EQ(deep.substr(0, 3), "\t\t\t");
  EXPECT_EQ(deep.size() - 3, 52u);
}

// One row of the refusal table: name becomes the test's suffix, reason is a piece of the expected
// error message. Both are views, so they must point at storage that outlives the table, as string
// literals do.
struct RefuseCase {
  std::string_view name;
  Value value;
  std::string_view reason;
};

// Counts the innermost empty array as level one, so deepArray(1) is a bare array and deepArray(3)
// has two arrays around it. Moving v into its new parent avoids copying the tree at each level.
Value deepArray(std::size_t depth) {
  Value v = Array{};
  for (std::size_t i = 1; i < depth; ++i) v = Array{std::move(v)};
  return v;
}

std::vector<RefuseCase> refuseCases() {
  return {
      {"Null", Value(), "null"},
      {"NullInArray", Array{1, Value()}, "null"},
      {"ControlCharacter", "a\x01", "control character"},
      {"NulInKey", Dictionary{{std::string_view("k\0y", 3), 1}}, "control character"},
      {"InvalidUtf8", "\xC3", "invalid UTF-8"},
      {"EncodedSurrogate", "\xED\xA0\x80", "invalid UTF-8"},
      {"NonCharacter", "\xEF\xBF\xBE", "invalid UTF-8"},
      // Long enough that the checks take eight bytes at a time.
      {"ControlCharacterInLongAscii", "abcdefghijk\x1Fmnopqrstuvwxyz", "control character"},
      {"OverlongInTwoByteRun",
       "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xC1\xBF\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8", "invalid UTF-8"},
      {"TruncatedAfterTwoByteRun", "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE", "invalid UTF-8"},
      {"DateNan", Date{std::nan("")}, "date"},
      {"DateInfinite", Date{std::numeric_limits<double>::infinity()}, "date"},
      {"DateYear10000", Date{252423993600.0}, "date"},
      {"DateBeforeYear1", Date{-63113904001.0}, "date"},
      {"TooDeep", deepArray(kMaxDepth + 1), "nesting"},
  };
}

class XmlWriterRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(XmlWriterRefuses, WhatXmlCannotCarry) {
  const auto written = writeXml(GetParam().value);
  ASSERT_FALSE(written.has_value());
  // Matching the reason as well as the failure catches a value that is refused by the wrong check.
  EXPECT_THAT(written.error().message, HasSubstr(std::string(GetParam().reason)));
}

// GoogleTest wants these suffixes unique and made of letters, digits or underscores, which new
// rows have to respect.
INSTANTIATE_TEST_SUITE_P(Xml, XmlWriterRefuses, ::testing::ValuesIn(refuseCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Collects values at the edges of their types: the integer limits, signed zero, the smallest
// positive double, text that looks like markup, and dates at both ends of the range.
TEST(XmlWriter, TrickyValuesReadBackEqual) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value value = Array{
      Integer(INT64_MIN),
      Integer(INT64_MAX),
      Integer::fromUnsigned(UINT64_MAX),
      Integer(0),
      -0.0,
      std::nan(""),
      inf,
      -inf,
      5e-324,
      0.1,
      1e300,
      123456789.125,
      "\xF0\x9F\x98\x80 \xE2\x82\xAC \t\n\r tab, LF and CR",
      "&amp; ]]> <![CDATA[ --> \"'",
      "long ASCII text with & and < and > and \r spread out over many eight-byte words",
      "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6 & \xD0\xAF\xD1\x87\xD0\xAF\xD1\x87<>",
      Date{-63113904000},  // 0001-01-01
      Date{252423993599},  // 9999-12-31T23:59:59
      Date{-4165314208},   // 1869, before the 32-bit range
      Date{3124137600},    // 2100
      Data(),
      Data(std::vector<std::uint8_t>(1000, 0)),
      Dictionary{{"", ""}, {"\xC3\xA9", Array{}}},
      deepArray(kMaxDepth - 1),  // the deepest that fits inside this array
  };
  const auto written = writeXml(value);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const auto reread = readXml(*written);
  ASSERT_TRUE(reread.has_value()) << reread.error().description();
  // The array contains a NaN, so this holds only if comparing two Values counts NaN as equal to
  // NaN.
  EXPECT_EQ(*reread, value);
  // -0.0 keeps its sign through the text.
  EXPECT_TRUE(std::signbit(*(*reread->asArray())[4].asReal()));
  // Writing again gives the same bytes.
  EXPECT_EQ(writeXml(*reread).value(), *written);
}

TEST(XmlWriter, DatesKeepTheWholeSecondBefore) {
  // The form has no fraction: a date is written as the second it falls in.
  for (const auto& [seconds, expected] :
       {std::pair{0.75, "2001-01-01T00:00:00Z"}, std::pair{-0.25, "2000-12-31T23:59:59Z"}}) {
    SCOPED_TRACE(expected);
    EXPECT_THAT(text(writeXml(Value(Date{seconds}))), HasSubstr(expected));
  }
}

// What we write must read back as the same value in Python's plistlib, a widely used reader of
// this form.
TEST(XmlWriter, PlistlibReadsWhatWeWrite) {
  // A non-zero status means the interpreter or the module can't be used, and the test is skipped
  // rather than failed.
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no python3 with plistlib";
  }
  const Value value = Dictionary{
      {"big", Integer::fromUnsigned(UINT64_MAX)},
      {"min", Integer(INT64_MIN)},
      {"reals", Array{-0.0, std::nan(""), std::numeric_limits<double>::infinity(), 0.1}},
      {"text", "\xF0\x9F\x98\x80&<>\r"},
      {"old", Date{-63113904000}},
      {"blob", Data(std::vector<std::uint8_t>(100, 0xFF))},
      {"ref", Uid{3}},
  };
  qb::testing::TempDir dir;
  const auto written = writeXml(value);
  ASSERT_TRUE(written.has_value());
  qb::testing::writeFile(dir / "out.plist", text(written));
  // The script reports through its exit status alone. It checks the sign of zero with copysign and
  // NaN with isnan, since equality can show neither, and expects the Uid as a plain dictionary
  // because that is how the XML form spells it.
  const std::string script =
      "import plistlib,sys,math\n"
      "v = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "r = v['reals']\n"
      "ok = (v['big'] == 2**64 - 1 and v['min'] == -2**63 and math.copysign(1, r[0]) < 0\n"
      "      and math.isnan(r[1]) and r[2] == float('inf') and r[3] == 0.1\n"
      "      and v['text'] == '\\U0001F600&<>\\r' and v['old'].year == 1\n"
      "      and v['blob'] == b'\\xff' * 100 and v['ref'] == {'CF$UID': 3})\n"
      "sys.exit(0 if ok else 1)\n";
  qb::testing::writeFile(dir / "check.py", script);
  const std::string command =
      "python3 " + (dir / "check.py").string() + " " + (dir / "out.plist").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace qb::plist
