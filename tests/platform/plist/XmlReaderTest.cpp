/*
 * Checks readXml against tables of XML property lists it must accept or refuse, and
 * detail::looksLikeXml against short openings of documents. Most documents are made by wrap,
 * turned into bytes by readString and compared as a Value, or by a part of the error message.
 * Separate tests cover error positions, malformed UTF-8 at many places, repeated keys, nesting
 * depth, UTF-16 input and independence from the locale. The locale test changes state shared by
 * the whole process, so it puts the old setting back before it can return early on a failed check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/plist/Readers.h"
#include "support/TestSupport.h"

namespace qb::plist {
namespace {

using qb::testing::bytesOf;
using qb::testing::readFixture;
using ::testing::HasSubstr;
using namespace std::string_literals;

// The byte buffer is a temporary that ends with the call, so callers look at the result after the
// input is gone.
ReadResult readString(std::string_view text, const ReadLimits& limits = {}) {
  return readXml(bytesOf(text), limits);
}

std::string wrap(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// The expected dates in the table count from 2001-01-01T00:00:00Z. For 2004-10-26T10:33:33Z that
// is 1394 days, or 120441600 seconds, plus 38013 seconds of the day, giving 120479613. Earlier
// dates are negative.
Value dateAt(double secondsSinceReference) { return Value(Date{secondsSinceReference}); }
Value dataOf(std::string_view bytes) { return Value(Data(bytes)); }

struct AcceptCase {
  std::string_view name;
  // Owns its text, unlike the name, because wrap builds documents at run time and a view of its
  // result would dangle.
  std::string document;
  Value expected;
};

// The rows pin down choices that are easy to change by accident. A date cut short is filled with
// zeros, so 2004-10-26Z means midnight. In "QR==" the two letters carry twelve bits, 010000 and
// 010001: the first eight make "A" and the other four are dropped. Line ends become "\n" in text
// and in CDATA alike, yet a carriage return written as &#13; stays, because it is not a literal
// line end.
std::vector<AcceptCase> acceptCases() {
  // Expected both for the spelled-out infinities and for 1e400, which exceeds the largest double.
  // A magnitude too small, such as -1e-400, becomes a zero that keeps its sign instead of an
  // error.
  const double inf = std::numeric_limits<double>::infinity();
  // The CharacterReferences row splits its expected text before the "C" on purpose. A hexadecimal
  // escape takes all the hex digits that follow it, so "\x80C" in one literal would be a single,
  // oversized escape.
  return {
      {"BareValue", "<string>bare</string>", "bare"},
      {"NoDeclaration", "<plist><integer>1</integer></plist>", 1},
      {"StandardHeader",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST "
       "1.0//EN\" \"http://www.example.com/dtd/plist-1.0.dtd\">\n<plist "
       "version=\"1.0\"><true/></plist>",
       true},
      // A DOCTYPE is read past whatever it names: its identifiers are never looked up or fetched.
      {"DoctypeOfThisProject",
       "<!DOCTYPE plist PUBLIC \"-//Quorbis//DTD PLIST 1.0//EN\" "
       "\"https://quorbis.example/dtd/plist-1.0.dtd\"><plist><integer>7</integer></plist>",
       7},
      {"DoctypeWithAnyPublicIdentifier",
       "<!DOCTYPE plist PUBLIC '-//Some Organisation//DTD Anything 9.9//XX' "
       "'http://dtd.invalid/never-fetched.dtd'>\n<plist><string>p</string></plist>",
       "p"},
      {"DoctypeWithSystemIdentifierOnly",
       "<!DOCTYPE plist SYSTEM \"file:///nonexistent/plist.dtd\"><plist><true/></plist>", true},
      {"DoctypeWithoutIdentifier", "<!DOCTYPE plist><plist><false/></plist>", false},
      {"InternalSubsetWithoutEntities",
       "<!DOCTYPE plist [ <!ELEMENT plist ANY> <!ATTLIST plist version CDATA \"1.0\"> <!-- x --> "
       "]><plist><false/></plist>",
       false},
      {"EmptyForms",
       wrap("<dict><key/><string/><key>d</key><data/><key>a</key><array/><key>e</key><dict/>"
            "<key>t</key><true></true></dict>"),
       Dictionary{{"", ""}, {"d", Data()}, {"a", Array{}}, {"e", Dictionary{}}, {"t", true}}},
      {"MiscAroundEverything",
       "<?xml version='1.0'?><!-- a --><?pi x?>\n<plist><!-- b --><array> <?pi?> <integer>1"
       "</integer><!-- c --></array></plist><!-- d --><?e?>\n",
       Array{1}},
      {"AttributesIgnored", "<plist version=\"1.0\"><string id='x' a=\"&amp;\">v</string></plist>",
       "v"},
      {"EndTagSpace", "<plist ><string >a</string ></plist >", "a"},
      // Integers: decimal even with leading zeros, an optional sign, "0x" hexadecimal.
      {"LeadingZerosAreDecimal", wrap("<integer>0123</integer>"), 123},
      {"PlusSign", wrap("<integer>+5</integer>"), 5},
      {"IntegerInSpace", wrap("<integer> 12\n</integer>"), 12},
      {"NegativeZero", wrap("<integer>-0</integer>"), 0},
      {"Hex", wrap("<integer>0x1F</integer>"), 31},
      {"HexUpperMax", wrap("<integer>0XFFFFFFFFFFFFFFFF</integer>"),
       Integer::fromUnsigned(UINT64_MAX)},
      {"Int64Min", wrap("<integer>-9223372036854775808</integer>"), Integer(INT64_MIN)},
      {"Int64Max", wrap("<integer>9223372036854775807</integer>"), Integer(INT64_MAX)},
      {"Uint64Max", wrap("<integer>18446744073709551615</integer>"),
       Integer::fromUnsigned(UINT64_MAX)},
      // Reals: std::from_chars plus "+", the non-finite spellings, out-of-range magnitudes.
      {"Real", wrap("<real>0.5</real>"), 0.5},
      {"RealNegativeZero", wrap("<real>-0.0</real>"), -0.0},
      {"RealNan", wrap("<real>nan</real>"), std::nan("")},
      {"RealPlusInfinity", wrap("<real>+infinity</real>"), inf},
      {"RealMinusInfinity", wrap("<real>-infinity</real>"), -inf},
      {"RealUpperInf", wrap("<real>INF</real>"), inf},
      {"RealOverflow", wrap("<real>1e400</real>"), inf},
      {"RealUnderflow", wrap("<real>-1e-400</real>"), -0.0},
      {"RealSmallestSubnormal", wrap("<real>5e-324</real>"), 5e-324},
      {"RealForms", wrap("<array><real>.5</real><real>5.</real><real> 1 </real></array>"),
       Array{0.5, 5.0, 1.0}},
      // Dates: the full form and its reductions, every year from 1 to 9999.
      {"Date", wrap("<date>2004-10-26T10:33:33Z</date>"), dateAt(120479613)},
      {"DateToDay", wrap("<date>2004-10-26Z</date>"), dateAt(120441600)},
      {"DateToHour", wrap("<date>2004-10-26T10Z</date>"), dateAt(120477600)},
      {"DateToMinute", wrap("<date>2004-10-26T10:33Z</date>"), dateAt(120479580)},
      {"DateFirst", wrap("<date>0001-01-01T00:00:00Z</date>"), dateAt(-63113904000)},
      {"DateLast", wrap("<date>9999-12-31T23:59:59Z</date>"), dateAt(252423993599)},
      {"DateBefore1932", wrap("<date>1869-01-03T08:16:32Z</date>"), dateAt(-4165314208)},
      {"DateLeapDay1600", wrap("<date>1600-02-29T00:00:00Z</date>"), dateAt(-12649305600)},
      // Data: white space anywhere, leftover bits of the last group ignored.
      {"DataWrapped", wrap("<data>\n\tSGVs\n\tbG8=\n\t</data>"), dataOf("Hello")},
      {"DataLeftoverBits", wrap("<data>QR==</data>"), dataOf("A")},
      {"DataSpacedPadding", wrap("<data>Q Q = =</data>"), dataOf("A")},
      // Text.
      {"PredefinedEntities", wrap("<string>&lt;&gt;&amp;&quot;&apos;</string>"), "<>&\"'"},
      {"CharacterReferences", wrap("<string>&#65;&#x42;&#x1F600;&#0000067;</string>"),
       "AB\xF0\x9F\x98\x80"
       "C"},
      {"Cdata", wrap("<string>x<![CDATA[a<b>&]]b]]>y</string>"), "xa<b>&]]by"},
      {"CommentAndPiInText", wrap("<string>a<!-- c -->b<?pi x?>c</string>"), "abc"},
      {"LineEndsNormalised", wrap("<string>a\r\nb\rc<![CDATA[\r\n]]></string>"), "a\nb\nc\n"},
      {"CarriageReturnByReference", wrap("<string>&#13;&#xD;</string>"), "\r\r"},
      {"NonAscii", wrap("<string>\xCE\xB1\xE0\xA4\x9F\xF0\x9F\x87\xA9</string>"),
       "\xCE\xB1\xE0\xA4\x9F\xF0\x9F\x87\xA9"},
      {"KeyWithComment", wrap("<dict><key><!-- c --></key><string>v</string></dict>"),
       Dictionary{{"", "v"}}},
      {"Latin1Declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xE9</string></plist>",
       "\xC3\xA9"},
      {"AsciiDeclared", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><string>a</string>", "a"},
  };
}

class XmlReaderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(XmlReaderAccepts, ReadsTheValue) {
  const AcceptCase& c = GetParam();
  auto value = readString(c.document);
  ASSERT_TRUE(value.has_value()) << value.error().description();
  // The RealNan row passes only if Value's comparison treats NaN as equal to itself, which == on
  // doubles does not.
  EXPECT_EQ(*value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Xml, XmlReaderAccepts, ::testing::ValuesIn(acceptCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// A row checks the reason but not the position; offsets, lines and columns are tested separately
// below.
struct RejectCase {
  std::string_view name;
  std::string document;
  std::string_view reason;  // what the message must say
};

// Dates and integers fail in two distinct ways, and the rows keep them apart. "Invalid" means the
// text has the wrong shape, as in 2004-1-26T10:33:33Z or 12abc. "Out of range" means the shape is
// right but the value does not exist or fit: 1900-02-29, since 1900 is divisible by 100 but not by
// 400, or 18446744073709551616, which is one more than UINT64_MAX.
std::vector<RejectCase> rejectCases() {
  // CharacterReferenceHuge has a number that does not fit in 64 bits, so a reader that let its
  // running total wrap around could end up with an acceptable code point. In the base64 rows, "QQ"
  // lacks the padding that completes a group of four, while "QQ==QQ==" goes on after padding has
  // closed the data; the two have different messages.
  return {
      // Entities and the document type.
      {"BillionLaughs",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;\">]><plist><string>&b;</string></plist>",
       "entity declarations are not allowed"},
      {"ExternalEntity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string>"
       "</plist>",
       "entity declarations are not allowed"},
      {"ParameterEntity", "<!DOCTYPE plist [%x;]><plist><true/></plist>", "parameter entity"},
      {"ParameterEntityInDeclaration", "<!DOCTYPE plist [<!ELEMENT plist %x;>]><plist/>",
       "parameter entity"},
      {"SecondDoctype", "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>", "misplaced"},
      {"UndefinedEntity", wrap("<string>&foo;</string>"), "unknown entity &foo;"},
      {"EntityWithoutSemicolon", wrap("<string>&amp</string>"), "malformed entity reference"},
      {"CharacterReferenceZero", wrap("<string>&#0;</string>"), "character reference"},
      {"CharacterReferenceSurrogate", wrap("<string>&#xD800;</string>"), "character reference"},
      {"CharacterReferenceTooLarge", wrap("<string>&#x110000;</string>"), "character reference"},
      {"CharacterReferenceHuge", wrap("<string>&#99999999999999999999;</string>"),
       "character reference"},
      {"CharacterReferenceEmpty", wrap("<string>&#x;</string>"), "malformed character reference"},
      // Characters.
      {"ControlCharacter", wrap("<string>a\x01</string>"), "control character"},
      {"ControlCharacterInMarkup", "<plist>\x01<true/></plist>", "text inside <plist>"},
      {"OverlongUtf8", wrap("<string>\xC0\x80</string>"), "invalid UTF-8"},
      {"LoneContinuationByte", wrap("<string>\x80</string>"), "invalid UTF-8"},
      {"TruncatedUtf8", wrap("<string>\xE2\x82</string>"), "invalid UTF-8"},
      {"EncodedSurrogate", wrap("<string>\xED\xA0\x80</string>"), "invalid UTF-8"},
      {"NonCharacterFFFF", wrap("<string>\xEF\xBF\xBF</string>"), "invalid UTF-8"},
      {"InvalidUtf8InComment", wrap("<!-- \xFF --><true/>"), "invalid UTF-8"},
      {"CdataEndInText", wrap("<string>a]]>b</string>"), "\"]]>\""},
      {"DoubleDashInComment", wrap("<!-- a -- b --><true/>"), "\"--\" inside a comment"},
      // Structure.
      {"KeyInArray", wrap("<array><key>a</key></array>"), "<key> outside a dictionary"},
      {"KeyAsRoot", wrap("<key>a</key>"), "<key> outside a dictionary"},
      {"TwoKeysInARow", wrap("<dict><key>a</key><key>b</key><true/></dict>"), "two keys in a row"},
      {"ValueWithoutKey", wrap("<dict><string>a</string></dict>"), "without a key"},
      {"KeyWithoutValue", wrap("<dict><key>single key</key></dict>"),
       "key \"single key\" has no value"},
      {"MarkupInKey", wrap("<dict><key>a<string>x</string></key><true/></dict>"),
       "markup inside <key>"},
      {"TwoRootValues", wrap("<string>a</string><string>b</string>"),
       "more than one value in <plist>"},
      {"EmptyPlist", "<plist></plist>", "<plist> holds no value"},
      {"SelfClosingPlist", "<plist version=\"1.0\"/>", "<plist> holds no value"},
      {"SecondRootElement", wrap("<true/>") + "<plist><true/></plist>",
       "content after the root element"},
      {"TrailingText", wrap("<true/>") + "junk", "content after the root element"},
      {"TextInPlist", "<plist><string>a</string> trailing</plist>", "text inside <plist>"},
      {"TextInArray", wrap("<array>junk<string>a</string></array>"), "text inside <array>"},
      {"CdataInDict", wrap("<dict><![CDATA[x]]></dict>"), "unexpected markup inside <dict>"},
      {"UnknownElement", wrap("<array><foo/></array>"), "unknown element <foo>"},
      {"ElementNamesAreCaseSensitive", wrap("<String>a</String>"), "unknown element <String>"},
      {"NestedPlist", "<plist><plist><true/></plist></plist>", "<plist> inside a value"},
      {"MismatchedEndTag", wrap("<string>a</strin>"), "</strin> does not close <string>"},
      {"Unterminated", "<plist><dict><key>a</key><string>b</string>", "unterminated <dict>"},
      {"UnterminatedText", "<plist><string>abc", "unterminated <string>"},
      {"NoRoot", "", "no root element"},
      {"OnlyWhiteSpace", " \n\t", "no root element"},
      {"TextBeforeRoot", "x<plist/>", "text before the root element"},
      // Tags and the declaration.
      {"DuplicateAttribute", wrap("<string a=\"1\" a=\"2\">x</string>"), "duplicate attribute"},
      {"UnquotedAttribute", wrap("<string a=1>x</string>"), "malformed attribute"},
      {"LessThanInAttribute", wrap("<string a=\"<\">x</string>"), "\"<\" in an attribute value"},
      {"DeclarationNotFirst", " <?xml version=\"1.0\"?><plist><true/></plist>", "must come first"},
      {"DeclarationWithoutVersion", "<?xml encoding=\"UTF-8\"?><plist><true/></plist>",
       "malformed XML declaration"},
      {"XmlVersion2", "<?xml version=\"2.0\"?><plist><true/></plist>", "unsupported XML version"},
      {"UnsupportedEncoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><plist><true/></plist>",
       "unsupported encoding \"KOI8-R\""},
      {"Utf16LabelOnUtf8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>",
       "not UTF-16"},
      {"NonAsciiInAsciiDocument",
       "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><string>\xC3\xA9</string>", "non-ASCII"},
      // Integers: never clamped, never octal, never read from a prefix.
      {"IntegerEmpty", wrap("<integer></integer>"), "empty <integer>"},
      {"IntegerSelfClosing", wrap("<integer/>"), "empty <integer>"},
      {"IntegerWords", wrap("<integer>not integer</integer>"), "invalid <integer>"},
      {"IntegerTrailingGarbage", wrap("<integer>12abc</integer>"), "invalid <integer>"},
      {"IntegerInnerSpace", wrap("<integer>1 2</integer>"), "invalid <integer>"},
      {"IntegerUnderscore", wrap("<integer>1_000</integer>"), "invalid <integer>"},
      {"IntegerSignOnly", wrap("<integer>-</integer>"), "invalid <integer>"},
      {"HexWithoutDigits", wrap("<integer>0x</integer>"), "invalid <integer>"},
      {"HexWithSign", wrap("<integer>-0x10</integer>"), "invalid <integer>"},
      {"HexBadDigit", wrap("<integer>0x1G</integer>"), "invalid <integer>"},
      {"HexTooLarge", wrap("<integer>0x10000000000000000</integer>"), "<integer> out of range"},
      {"IntegerAboveUint64", wrap("<integer>18446744073709551616</integer>"),
       "<integer> out of range"},
      {"IntegerBelowInt64", wrap("<integer>-9223372036854775809</integer>"),
       "<integer> out of range"},
      // Reals.
      {"RealEmpty", wrap("<real></real>"), "empty <real>"},
      {"RealWords", wrap("<real>not real</real>"), "invalid <real>"},
      {"RealTrailingGarbage", wrap("<real>1.5x</real>"), "invalid <real>"},
      {"RealHexFloat", wrap("<real>0x1p3</real>"), "invalid <real>"},
      {"RealDecimalComma", wrap("<real>1,5</real>"), "invalid <real>"},
      {"RealTwoSigns", wrap("<real>+-1</real>"), "invalid <real>"},
      // Dates: a reduced form other than those readers agree on, a fraction, a missing zone or a
      // date that does not exist is refused, never read as some other date.
      {"DateYearOnly", wrap("<date>2004Z</date>"), "invalid <date>"},
      {"DateToMonth", wrap("<date>2004-10Z</date>"), "invalid <date>"},
      {"DateWithoutZone", wrap("<date>2004-10-26T10:33:33</date>"), "invalid <date>"},
      {"DateWithoutTime", wrap("<date>2004-10-26</date>"), "invalid <date>"},
      {"DateFraction", wrap("<date>2004-10-26T10:33:33.5Z</date>"), "invalid <date>"},
      {"DateLowerZ", wrap("<date>2004-10-26T10:33:33z</date>"), "invalid <date>"},
      {"DateInSpace", wrap("<date> 2004-10-26T10:33:33Z </date>"), "invalid <date>"},
      {"DateTrailingGarbage", wrap("<date>2004-10-26T10:33:33Zjunk</date>"), "invalid <date>"},
      {"DateOneDigitMonth", wrap("<date>2004-1-26T10:33:33Z</date>"), "invalid <date>"},
      {"DateFiveDigitYear", wrap("<date>10000-01-01T00:00:00Z</date>"), "invalid <date>"},
      {"DateEmpty", wrap("<date/>"), "invalid <date>"},
      {"DateYearZero", wrap("<date>0000-01-01T00:00:00Z</date>"), "<date> out of range"},
      {"DateFebruary30", wrap("<date>2004-02-30T00:00:00Z</date>"), "<date> out of range"},
      {"DateNoLeapDay1900", wrap("<date>1900-02-29T00:00:00Z</date>"), "<date> out of range"},
      {"DateMonth13", wrap("<date>2004-13-01T00:00:00Z</date>"), "<date> out of range"},
      {"DateHour24", wrap("<date>2004-10-26T24:00:00Z</date>"), "<date> out of range"},
      {"DateSecond60", wrap("<date>2004-10-26T23:59:60Z</date>"), "<date> out of range"},
      // Data.
      {"DataInvalidCharacter", wrap("<data>Q*Q=</data>"), "invalid base64 character in <data>"},
      {"DataUnpadded", wrap("<data>QQ</data>"), "incomplete base64 group in <data>"},
      {"DataAfterPadding", wrap("<data>QQ==QQ==</data>"), "bad base64 padding in <data>"},
      {"DataOnlyPadding", wrap("<data>====</data>"), "bad base64 padding in <data>"},
      {"DataTooMuchPadding", wrap("<data>QQ===</data>"), "bad base64 padding in <data>"},
      {"DataMarkup", wrap("<data>QQ<b/>==</data>"), "markup inside <data>"},
      // Booleans are empty elements.
      {"TextInTrue", wrap("<true>x</true>"), "text inside <true/>"},
  };
}

class XmlReaderRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(XmlReaderRejects, FailsWithAReason) {
  const RejectCase& c = GetParam();
  auto value = readString(c.document);
  // Ends the test if the document was accepted, since there is then no error to look at.
  ASSERT_FALSE(value.has_value());
  EXPECT_THAT(value.error().message, HasSubstr(std::string(c.reason)));
}

INSTANTIATE_TEST_SUITE_P(Xml, XmlReaderRejects, ::testing::ValuesIn(rejectCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(XmlReader, ReportsLineColumnAndOffset) {
  // The fault is the text "\xC3\xA9" inside <dict>, which comes before the unknown element <foo/>
  // and is therefore reported first.
  auto value = readString("<plist>\n<dict>\n\t\xC3\xA9<foo/>");
  ASSERT_FALSE(value.has_value());
  EXPECT_THAT(value.error().message, HasSubstr("(line 3, column 2)"));
  EXPECT_TRUE(value.error().hasOffset);
  // "<plist>" and its newline take 8 bytes, "<dict>" and its newline 7, and the tab 1, which puts
  // the faulty character at 16.
  EXPECT_EQ(value.error().offset, 16u);

  // The offset counts the byte-order mark, the column counts characters.
  auto marked = readString("\xEF\xBB\xBF<plist>\xC3\xA9</plist>");
  ASSERT_FALSE(marked.has_value());
  EXPECT_THAT(marked.error().message, HasSubstr("(line 1, column 8)"));
  // Three bytes of mark and seven of "<plist>" come first, hence 10. The column is 8 because the
  // mark is not counted as a character.
  EXPECT_EQ(marked.error().offset, 10u);
}

// The sample includes characters at the edges of what is allowed: U+0800, the first that needs
// three bytes; U+E000, the first after the surrogates; and U+10FFFF, the last of all. A range
// check that is off by one at any of these would refuse the good text.
TEST(XmlReader, TextOutsideAsciiIsCheckedAtEveryPosition) {
  // Runs of characters of every length, with spaces and ASCII runs between them, read back
  // exactly; one bad sequence at any place in such a run is found where it starts.
  const std::string good = "\xC3\xA9\xE4\xB8\xAD \xED\x9F\xBB\xEE\x80\x80\xEF\xBF\xBD\xE0\xA0\x80"
                           "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF ascii run of sixteen+ bytes \xCE\xB1";
  std::string text;
  for (int i = 0; i < 3; ++i) text += good;
  auto value = readString(wrap("<string>" + text + "</string>"));
  ASSERT_TRUE(value.has_value()) << value.error().description();
  EXPECT_EQ(*value, Value(text));

  // Several of these sit just outside a limit. "\xE0\x9F\xBF" is an overlong form just below
  // U+0800, and "\xF4\x90\x80\x80" is one past U+10FFFF. "\xEF\xBF\xBE" is U+FFFE, which is
  // well-formed UTF-8 but not a character XML allows, and it is reported with the same message.
  const std::string bads[] = {"\x80",         "\xC1\xBF",         "\xE0\x9F\xBF",
                              "\xED\xA0\x80", "\xEF\xBF\xBE",     "\xF0\x8F\xBF\xBF",
                              "\xF4\x90\x80\x80", "\xE4\xB8",     "\xF5\x80\x80\x80"};
  const std::string head = wrap("<string>");
  // Cuts off the newline and the closing tag that wrap adds, leaving what precedes the body. Its
  // length is then the offset of the body's first byte in the documents built below.
  const std::string prefix = head.substr(0, head.find("\n</plist>"));
  // The bound is inclusive so that a bad sequence is also tried after the last character, directly
  // before the end tag. Inside a character it would split that character, and the error would
  // start at the character's own first byte, before the expected offset.
  for (std::size_t at = 0; at <= good.size(); ++at) {
    // Only at character boundaries.
    if (at < good.size() && (static_cast<unsigned char>(good[at]) & 0xC0) == 0x80) continue;
    for (const std::string& bad : bads) {
      // What follows the insertion starts with a new character or with markup, so the cut-off
      // "\xE4\xB8" cannot be completed by a continuation byte from the good text.
      const std::string body = good.substr(0, at) + bad + good.substr(at);
      auto result = readString(wrap("<string>" + body + "</string>"));
      ASSERT_FALSE(result.has_value()) << at;
      EXPECT_THAT(result.error().message, HasSubstr("invalid UTF-8")) << at;
      // The reader must name the first byte of the bad sequence, not the byte at which it noticed
      // the fault.
      EXPECT_EQ(result.error().offset, prefix.size() + at) << at;
    }
  }
}

// The third pair reuses "a", so two entries remain: "a" in front with 3, then "b".
TEST(XmlReader, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  auto value =
      readString(wrap("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                      "<key>a</key><integer>3</integer></dict>"));
  ASSERT_TRUE(value.has_value()) << value.error().description();
  const Dictionary& dict = *value->asDictionary();
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.begin()->key, "a");
  EXPECT_EQ(dict.begin()->value, Value(3));
  EXPECT_EQ((dict.begin() + 1)->key, "b");
}

TEST(XmlReader, ManyKeysWithRepeats) {
  // Large enough that repeated keys are found through the hash index, not by scanning.
  constexpr int kKeys = 20000;
  std::string body = "<dict>";
  for (int i = 0; i < kKeys; ++i) {
    body += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  }
  // Repeats k0, k7, k14 and so on, 2858 keys in all, each with a string in place of its integer so
  // that the replaced value can be told apart.
  for (int i = 0; i < kKeys; i += 7) {
    body += "<key>k" + std::to_string(i) + "</key><string>again</string>";
  }
  body += "</dict>";
  auto value = readString(wrap(body));
  ASSERT_TRUE(value.has_value()) << value.error().description();
  const Dictionary& dict = *value->asDictionary();
  // Stays at 20000, because the 2858 repeats update entries and do not add any.
  ASSERT_EQ(dict.size(), static_cast<std::size_t>(kKeys));
  // A sample of both kinds: 0, 7 and 19999 are multiples of seven and must hold "again", while 1,
  // 16 and 17 keep their integer.
  for (int i : {0, 1, 7, 16, 17, kKeys - 1}) {
    SCOPED_TRACE(i);
    // Reading by position instead of by key also proves that the replaced entries did not move.
    const auto& entry = *(dict.begin() + i);
    EXPECT_EQ(entry.key, "k" + std::to_string(i));
    EXPECT_EQ(entry.value, i % 7 == 0 ? Value("again") : Value(i));
  }
}

// Builds exactly depth containers, alternating so that arrays and dictionaries both count. Odd
// levels are arrays, even levels are dictionaries, and the innermost is an array that is either
// self-closing or holds <true/>. A depth of 3 gives an array in a dictionary in an array. The
// depth must be at least 1, as depth - 1 is unsigned and would wrap around at zero.
std::string nested(std::size_t depth, bool empty) {
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += i % 2 ? "<array>" : "<dict><key>k</key>";
  s += empty ? "<array/>" : "<array><true/></array>";
  // Closes the levels from the inside out, using the same odd and even rule as the opening loop so
  // that the tags match. For a depth of 1 it does not run, since the innermost array is already
  // complete.
  for (std::size_t i = depth - 1; i >= 1; --i) s += i % 2 ? "</array>" : "</dict>";
  return s;
}

TEST(XmlReader, NestingDepthIsBounded) {
  struct Case {
    std::size_t depth;
    bool empty;
    bool accepted;
  };
  // Both forms of the innermost array are tried on each side of the limit, because a self-closing
  // container must count as a level too. The accepted cases at kMaxDepth also show that neither
  // <plist> nor the <true/> inside is counted. The depth of 100000 must end in the same ordinary
  // error.
  for (const Case c : {Case{1, false, true}, Case{kMaxDepth, false, true},
                       Case{kMaxDepth, true, true}, Case{kMaxDepth + 1, false, false},
                       Case{kMaxDepth + 1, true, false}, Case{100000, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "depth " << c.depth << (c.empty ? " empty" : ""));
    auto value = readString(wrap(nested(c.depth, c.empty)));
    EXPECT_EQ(value.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_THAT(value.error().message, HasSubstr("nesting deeper than 512 levels"));
    }
  }
  ReadLimits shallow;
  shallow.maxDepth = 2;
  // These documents have no <plist> around them, so the containers are the only nesting there is.
  EXPECT_TRUE(readString(nested(2, false), shallow).has_value());
  EXPECT_FALSE(readString(nested(3, false), shallow).has_value());
}

// Widens each character to one two-byte unit with a zero high byte, which is correct only for
// ASCII. Bytes from a longer UTF-8 sequence would each become a separate character.
std::vector<std::uint8_t> toUtf16(std::string_view ascii, bool bigEndian, bool mark) {
  std::vector<std::uint8_t> out;
  if (mark) {
    out = bigEndian ? std::vector<std::uint8_t>{0xFE, 0xFF} : std::vector<std::uint8_t>{0xFF, 0xFE};
  }
  for (const char c : ascii) {
    const auto b = static_cast<std::uint8_t>(c);
    // The zero goes first in big-endian order and second in little-endian: "a" becomes 00 61 or 61
    // 00.
    out.insert(out.end(), {bigEndian ? std::uint8_t{0} : b, bigEndian ? b : std::uint8_t{0}});
  }
  return out;
}

TEST(XmlReader, EncodingsOfOneDocumentReadTheSame) {
  const auto plain = readXml(readFixture("plist/xml/sample.plist"));
  ASSERT_TRUE(plain.has_value()) << plain.error().description();
  const Dictionary& dict = *plain->asDictionary();
  // This number is 43 below INT64_MAX. Doubles of that size are 1024 apart, so a reader that went
  // through floating point would return a different integer.
  EXPECT_EQ(*dict.find("aBigInt"), Value(Integer::fromUnsigned(9223372036854775764ULL)));
  EXPECT_EQ(*dict.find("aDate"), dateAt(120479613));
  EXPECT_EQ(*dict.getDictionary("aDict")->find("aUnicodeValue"),
            Value("M\xC3\xA4ssig, Ma\xC3\x9F"));
  for (const char* name :
       {"sample-utf-8-bom.plist", "sample-utf-16le-bom.plist", "sample-utf-16be-bom.plist"}) {
    SCOPED_TRACE(name);
    const auto other = readXml(readFixture(std::string("plist/xml/") + name));
    ASSERT_TRUE(other.has_value()) << other.error().description();
    // Comparing with the plain document is worthwhile because selected values in it, and its
    // successful reading, were checked first.
    EXPECT_EQ(*other, *plain);
  }
  // UTF-16 is also known without a byte-order mark, by the "<" that starts the document.
  for (const bool bigEndian : {false, true}) {
    // Without a mark the first unit is 3C 00 or 00 3C, and the place of the zero gives away the
    // byte order.
    const auto value = readXml(toUtf16("<plist><string>a</string></plist>", bigEndian, false));
    ASSERT_TRUE(value.has_value()) << value.error().description();
    EXPECT_EQ(*value, Value("a"));
  }
}

TEST(XmlReader, RejectsBrokenUtf16) {
  auto odd = toUtf16("<string>a</string>", false, true);
  // One byte too many leaves half a unit at the end, which must be an error and not be dropped.
  odd.push_back('x');
  auto lone = toUtf16("<string>a</string>", false, true);
  // Skips the two-byte mark and the eight characters of "<string>", two bytes each, to reach the
  // "a" at byte 18. In little-endian order the low byte comes first, so 00 D8 is the unit 0xD800,
  // and the "<" after it is no low surrogate to pair with.
  lone[2 + 2 * 8] = 0x00;  // the "a" becomes an unpaired high surrogate
  lone[2 + 2 * 8 + 1] = 0xD8;
  for (const auto& bytes : {odd, lone}) {
    const auto value = readXml(bytes);
    ASSERT_FALSE(value.has_value());
    EXPECT_THAT(value.error().message, HasSubstr("invalid UTF-16"));
  }
}

TEST(XmlReader, ReadsPeerTestInputs) {
  const auto entities = readXml(readFixture("plist/xml/entities.plist"));
  ASSERT_TRUE(entities.has_value()) << entities.error().description();
  // The fixture nests a dictionary under the same key that is looked up again inside it.
  const Dictionary* four = entities->asDictionary()->getDictionary("four byte utf-8");
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(*four->find("four byte utf-8"), Value("\xF0\x9D\x95\xA2"));

  const auto cdata = readXml(readFixture("plist/xml/cdata.plist"));
  ASSERT_TRUE(cdata.has_value()) << cdata.error().description();
  // The ampersand is part of the key as read, so the lookup uses the plain character and not an
  // entity.
  EXPECT_TRUE(cdata->asDictionary()->contains("cdata&key"));

  EXPECT_FALSE(readXml(readFixture("plist/xml/entity-declaration.plist")).has_value());
}

TEST(XmlReader, RealsIgnoreTheLocale) {
  // The string is copied because a later setlocale call may overwrite the buffer that the returned
  // pointer refers to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // A null return means the locale is not installed and the current one is unchanged, so skipping
  // here leaves nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  const auto value = readString(wrap("<real>1.5</real>"));
  const auto written = writeXml(Value(0.25));
  // Runs before the assertions, since a failed ASSERT returns from the test at once and would
  // leave the German locale in force for the tests that follow.
  std::setlocale(LC_ALL, previous.c_str());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, Value(1.5));
  ASSERT_TRUE(written.has_value());
  // A writer that followed the locale would put a comma here and produce 0,25.
  EXPECT_NE(std::string(written->begin(), written->end()).find("<real>0.25</real>"),
            std::string::npos);
}

TEST(XmlReader, DetectsTheForm) {
  struct Case {
    // A std::string built with the s suffix keeps embedded zero bytes. Without the suffix, the
    // UTF-16 rows would stop at their first zero, right after the "<" or "{".
    std::string bytes;
    bool xml;
  };
  // The rows are openings of documents, not whole ones, so detection has to decide without an end
  // tag. "<dead beef>" is the subtle case: a letter follows the "<" as it would in a tag, yet it
  // is hexadecimal data in the text form and must not be taken for XML.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>", true},
      {"  <!DOCTYPE plist>", true},
      {"<!-- c --><plist>", true},
      {"\n<plist version=\"1.0\">", true},
      {"<dict>", true},
      {"<string/>", true},
      {"<0fbd77 1c2735>", false},  // the text form's data
      {"<dead beef>", false},
      {"{ a = b; }", false},
      {"bplist00", false},
      {"", false},
      {"\xFF\xFE<\0?\0x\0m\0l\0"s, true},
      {"\xFF\xFE{\0 \0}\0"s, false},  // a UTF-16 text-form file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(detail::looksLikeXml(bytesOf(c.bytes)), c.xml);
  }
}

}  // namespace
}  // namespace qb::plist
