/*
 * Feeds documents in the text property-list form to readText and compares the resulting Value, or
 * the error's message and byte offset, with what is expected. Two tables drive the parameterised
 * tests: a row's text goes through bytesOf into readText, and its name becomes part of the test's
 * name. Accepted rows also go through detail::looksLikeText, which ties detection to reading. The
 * remaining tests cover what a single row cannot show: key order in a larger dictionary, the
 * nesting limit, whole fixture files and detection alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quorbis/foundation/PlistCodec.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/Readers.h"
#include "support/TestSupport.h"

namespace qb::plist {
namespace {

using qb::testing::bytesOf;
using qb::testing::readFixture;

// The bytes arrive as a view with its own length. A plain literal stops at its first zero byte,
// which is why the accepted row for <00> passes std::string(1, 0) instead.
Value dataValue(std::string_view bytes) { return Value(Data(bytes)); }

struct Accept {
  const char* name;
  // A view of a literal, so it stays valid when rows are copied. Text with embedded zero bytes,
  // such as the UTF-16 rows, must give its length explicitly; otherwise the view would end at the
  // first zero.
  std::string_view text;
  Value expected;
};

const std::vector<Accept>& accepts() {
  static const std::vector<Accept> cases = {
      {"QuotedString", R"("hello world")", "hello world"},
      {"SingleQuotedString", R"('it "is"')", R"(it "is")"},
      {"UnquotedString", "Ab_$+/:.-09", "Ab_$+/:.-09"},
      {"UnquotedUrlKeepsItsSlashes", "http://example.com/a", "http://example.com/a"},
      {"NumbersAreStrings", "(-1337, 0.25)", Array{"-1337", "0.25"}},
      {"SimpleEscapes", R"("\a\b\f\n\r\t\v\"\\\'")", "\a\b\f\n\r\t\v\"\\'"},
      {"EscapedNewline", "\"a\\\nb\"", "a\nb"},
      {"OctalEscapes", R"("\101\0612\7")", std::string("A12\a")},
      {"OctalNul", R"("a\0b")", std::string("a\0b", 3)},
      {"UnicodeEscapes", R"("\U41\U00e9\U20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {"UnicodeEscapeSurrogatePair", R"("\Ud83d\Ude00")", "\xF0\x9F\x98\x80"},
      {"RawUtf8", "\"\xE6\x97\xA5\xE6\x9C\xAC\"", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"EmptyString", R"("")", ""},
      {"Data", "<0fA1 b2\n\tc3>", dataValue("\x0f\xa1\xb2\xc3")},
      {"EmptyData", "<>", dataValue("")},
      {"EmptyContainers", "({}, ())", Array{Dictionary{}, Array{}}},
      {"ArrayTrailingComma", "(a, b,)", Array{"a", "b"}},
      {"Dictionary", R"({ a = b; "c d" = (e); f = { g = <00>; }; })",
       Dictionary{{"a", "b"},
                  {"c d", Array{"e"}},
                  {"f", Dictionary{{"g", dataValue(std::string(1, 0))}}}}},
      {"Comments", "/* a */ ( // b\n x /* c */, y ) // end", Array{"x", "y"}},
      {"StringsForm", "\"k\" = \"v\";\n// note\nk2 = v2;\n", Dictionary{{"k", "v"}, {"k2", "v2"}}},
      {"StringsFormAfterComment", "/* header */ k = v;", Dictionary{{"k", "v"}}},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF(a)", Array{"a"}},
      {"Utf16LittleEndian", std::string_view("\xFF\xFE(\0a\0)\0", 8), Array{"a"}},
      {"Utf16BigEndianSurrogatePair", std::string_view("\xFE\xFF\0\"\xD8\x3D\xDE\x00\0\"", 10),
       "\xF0\x9F\x98\x80"},
  };
  return cases;
}

class TextReaderAccepts : public ::testing::TestWithParam<Accept> {};

// An accepted text must satisfy two functions: readText has to build the expected value, and the
// detector has to recognise the same bytes as text. A syntax added to the reader but not to the
// detector fails here once it has a row.
TEST_P(TextReaderAccepts, ReadsTheValue) {
  const Accept& c = GetParam();
  const std::vector<std::uint8_t> bytes = bytesOf(c.text);
  ReadResult result = readText(bytes);
  // Stops the test on failure, because the next check dereferences the result.
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_TRUE(*result == c.expected);
  EXPECT_TRUE(detail::looksLikeText(bytes));
}

INSTANTIATE_TEST_SUITE_P(Text, TextReaderAccepts, ::testing::ValuesIn(accepts()),
                         [](const auto& row) { return std::string(row.param.name); });

struct Reject {
  const char* name;
  std::string_view text;
  const char* reason;
  // Counted in bytes of the input as given, before any conversion to UTF-8. In
  // Utf16OffsetInOriginalBytes the mark takes bytes 0 and 1 and "(" takes 2 and 3, so the bad
  // character is at 4, although it is only the second character.
  std::size_t offset;
};

// The offsets follow a pattern. Something left open is reported where it opened: "( { a = (b) "
// gives 2, the inner brace, not the end. A missing token is reported where it was expected: "{ a =
// b }" gives 8, the closing brace, and "a = b; c = d" gives 12, the end of the text. A bad escape
// points at its backslash, and broken UTF-8 at the first byte of the sequence.
constexpr Reject kRejects[] = {
    {"Empty", "", "no value", 0},
    {"OnlyComments", "  /* x */ // y", "no value", 14},
    {"UnterminatedString", "( \"abc", "unterminated string", 2},
    {"UnterminatedStringAfterBackslash", "\"abc\\", "unterminated string", 0},
    {"UnterminatedComment", "( a /* b", "unterminated comment", 4},
    {"UnterminatedData", "<00 11", "unterminated data", 0},
    {"UnterminatedArray", "( a, b", "unterminated array", 0},
    {"UnterminatedDictionary", "{ a = b;", "unterminated dictionary", 0},
    {"UnterminatedNestedDictionary", "( { a = (b) ", "unterminated dictionary", 2},
    {"BadEscape", R"("a\qb")", "bad escape", 2},
    {"LowercaseUnicodeEscape", R"("\u0041")", "bad escape", 1},
    {"UnicodeEscapeWithoutDigits", R"("\Uxyz")", "\\U escape without hex digits", 1},
    {"LoneHighSurrogate", R"("\UD800x")", "unpaired surrogate", 1},
    {"LoneLowSurrogate", R"("\UDC00")", "unpaired surrogate", 1},
    {"HighSurrogateThenOtherEscape", R"("\UD800\n")", "unpaired surrogate", 1},
    {"OctalAboveAscii", R"("\200")", "octal escape above", 1},
    {"OddHexDigits", "<abc>", "odd number of hex digits", 0},
    {"BadHexDigit", "<0g>", "invalid character in data", 2},
    {"InvalidUtf8", "(\"\xC3\x28\")", "invalid UTF-8", 2},
    {"OverlongUtf8", "\"\xC0\xAF\"", "invalid UTF-8", 1},
    {"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid UTF-8", 1},
    {"TruncatedUtf8", "\"\xE6\x97", "invalid UTF-8", 1},
    {"TrailingGarbage", "(a) b", "trailing characters", 4},
    {"TrailingGarbageAfterString", "a b", "trailing characters", 2},
    {"MissingSemicolon", "{ a = b }", "expected ';'", 8},
    {"MissingFinalSemicolonInStringsForm", "a = b; c = d", "expected ';'", 12},
    {"MissingEquals", "{ a b; }", "expected '='", 4},
    {"NonStringKey", "{ (a) = b; }", "expected a dictionary key", 2},
    {"DataKey", "{ <00> = b; }", "expected a dictionary key", 2},
    {"MissingComma", "(a b)", "expected ',' or ')'", 3},
    {"DoubleComma", "(a,,b)", "unexpected character", 3},
    {"LeadingComma", "(,a)", "unexpected character", 1},
    {"UnexpectedCharacter", "( # )", "unexpected character", 2},
    {"DictionaryValueMissing", "{ a = ; }", "unexpected character", 6},
    {"Utf16OddLength", std::string_view("\xFF\xFE(\0)", 5), "odd number of bytes", 4},
    {"Utf16UnpairedSurrogate", std::string_view("\xFF\xFE\"\0\x00\xD8\"\0", 8),
     "unpaired surrogate", 4},
    {"Utf16OffsetInOriginalBytes", std::string_view("\xFF\xFE(\0\xE9\0#\0", 8),
     "unexpected character", 4},
};

class TextReaderRejects : public ::testing::TestWithParam<Reject> {};

TEST_P(TextReaderRejects, FailsWithAReasonAndTheOffset) {
  const Reject& c = GetParam();
  ReadResult result = readText(bytesOf(c.text));
  ASSERT_FALSE(result.has_value());
  // The message is matched in part, so wording around the reason may vary, while the offset below
  // has to be exact.
  EXPECT_THAT(result.error().message, ::testing::HasSubstr(c.reason));
  EXPECT_TRUE(result.error().hasOffset);
  EXPECT_EQ(result.error().offset, c.offset) << result.error().description();
}

INSTANTIATE_TEST_SUITE_P(Text, TextReaderRejects, ::testing::ValuesIn(kRejects),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TextReader, RepeatedKeyKeepsItsFirstPlaceAndTheLastValue) {
  // More keys than a dictionary scans by hand, so the indexed path is taken as well.
  std::string text = "{ dup = first;";
  // Adds k0 to k39. With "dup" in front that makes 41 distinct keys, and the two repeats appended
  // below must not raise the count.
  for (int i = 0; i < 40; ++i) text += " k" + std::to_string(i) + " = v;";
  text += " dup = last; k39 = again; }";
  ReadResult result = readText(bytesOf(text));
  ASSERT_TRUE(result.has_value()) << result.error().description();
  const Dictionary& d = *result->asDictionary();
  ASSERT_EQ(d.size(), 41u);
  EXPECT_EQ(d.begin()->key, "dup");
  // The repeat replaces the value but leaves the key at the front. Appending it again, or keeping
  // "first", would break one of these checks.
  EXPECT_EQ(*d.begin()->value.asString(), "last");
  EXPECT_EQ(*d.getString("k39"), "again");
  // k39 was the last new key, so it must still be last although "dup" was written again after it.
  EXPECT_EQ((d.end() - 1)->key, "k39");
}

TEST(TextReader, NestingIsCappedAtTheLimit) {
  // Builds empty arrays inside one another: a depth of 2 gives "(())".
  auto nested = [](std::size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); };
  EXPECT_TRUE(readText(bytesOf(nested(kMaxDepth))).has_value());
  ReadResult tooDeep = readText(bytesOf(nested(kMaxDepth + 1)));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_THAT(tooDeep.error().message, ::testing::HasSubstr("nesting deeper than 512"));
  // The error points at the bracket that goes too deep. With 513 opening brackets, the first 512
  // take offsets 0 to 511, and the one refused sits at offset 512.
  EXPECT_EQ(tooDeep.error().offset, kMaxDepth);

  // The limit is the caller's: a tiny one holds, and a larger one is honoured too.
  ReadLimits shallow;
  shallow.maxDepth = 2;
  // Two arrays and a dictionary make three levels against a limit of two, so dictionaries and
  // arrays share one count.
  EXPECT_FALSE(readText(bytesOf("(({}))"), shallow).has_value());
  // No outer braces are written, yet the root is a dictionary, so the array inside it is already
  // the second container.
  EXPECT_FALSE(readText(bytesOf("a = (b);"), ReadLimits{1, 16}).has_value());
  ReadLimits deeper;
  deeper.maxDepth = 4 * kMaxDepth;
  EXPECT_TRUE(readText(bytesOf(nested(4 * kMaxDepth)), deeper).has_value());
}

// Each fixture is compared as a whole with a value built by hand, so editing a fixture means
// editing its expected value too.
TEST(TextReader, ReadsDocumentFixtures) {
  ReadResult nested = readText(readFixture("plist/text/nested.ostep"));
  ASSERT_TRUE(nested.has_value()) << nested.error().description();
  const Value expectedNested = Dictionary{
      {"test", Array{"1", "1"}},
      {"foo", Array{Array{"-1337"}, Array{Array{"2"}, Array{Array{"3.5"}, Array{}}}}},
      {"more",
       Dictionary{{"a", "yo"},
                  {"b", Array{Dictionary{{"c", "0.25"}},
                              Dictionary{{"d", Dictionary{{"e", dataValue("\1\2\3\4")}}}}}}}}};
  EXPECT_TRUE(*nested == expectedNested);

  ReadResult unicode = readText(readFixture("plist/text/unicode.ostep"));
  ASSERT_TRUE(unicode.has_value()) << unicode.error().description();
  const Value expectedUnicode = Dictionary{
      {"Plain", "Just ASCII"},
      {"Scripts", Array{"\xC3\xA0\xC3\xA9\xC3\xA8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                        "\xD1\x80\xD1\x83\xD1\x81", "\xF0\x9F\x98\x80"}},
      {"Quotes & \"marks\"", "a < b & c > d?'"},
      {"Escaped", "Check this: \xE1\x88\xB4 and \xF0\x9F\x98\x80 !"}};
  EXPECT_TRUE(*unicode == expectedUnicode);

  ReadResult comments = readText(readFixture("plist/text/comments.ostep"));
  ASSERT_TRUE(comments.has_value()) << comments.error().description();
  const Value expectedComments =
      Array{Dictionary{{"AFirstKey", "A First Value"}, {"ASecondKey", "A Second Value"}},
            Dictionary{{"CFirstKey", "C First Value"}, {"CSecondKey", "C Corrected Value"}}};
  EXPECT_TRUE(*comments == expectedComments);

  ReadResult table = readText(readFixture("plist/text/table.strings"));
  ASSERT_TRUE(table.has_value()) << table.error().description();
  const Value expectedTable = Dictionary{{"GREETING", "Hello again"},
                                         {"QUOTED KEY", "Value"},
                                         {"BARE", "Word"},
                                         {"LOCAL", "\xC3\xA0\xC3\xA9\xC3\xA8"}};
  EXPECT_TRUE(*table == expectedTable);
  // Looks at the position of the first key as well, as a check of order that does not depend on
  // how dictionaries compare.
  EXPECT_EQ(table->asDictionary()->begin()->key, "GREETING");
}

TEST(TextReader, DetectionByContent) {
  struct Case {
    std::string_view text;
    bool text_form;
  };
  const Case cases[] = {
      {"  {a=b;}", true},
      {"// c\n(a)", true},
      {"/* open", true},
      {"<00>", true},
      {"'x'", true},
      {"key = value;", true},
      {"", false},
      {"   \n", false},
      {"/* only */", false},
      {"#x", false},
      {"\x01\x02", false},
      {"=a", false},
      {"\xEF\xBB\xBF\"x\"", true},
      {std::string_view("\xFE\xFF\0{", 4), true},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters and bytes such as the byte-order marks, which keeps
    // the trace of a failing row readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(detail::looksLikeText(bytesOf(c.text)), c.text_form);
  }
}

}  // namespace
}  // namespace qb::plist
