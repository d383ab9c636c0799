/*
 * Runs one table of small tagged strings through two readers that turn them into dictionaries, one
 * keeping the values as they are and one percent-encoding them. Each row holds the input and both
 * expected results, and a single parameterized test compares them. A separate test covers a null
 * string, which the table cannot express because its input is always a string.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <optional>
#include <string>

namespace {

using qb::plist::Dictionary;

// An empty optional means that the reader gives null, which is not the same as returning an empty
// dictionary.
struct PseudoXmlCase {
  const char* name;
  std::string input;
  std::optional<Dictionary> plain;    // dictionaryWithPseudoXMLStringNoEncoding
  std::optional<Dictionary> encoded;  // dictionaryWithPseudoXMLString
};

class PseudoXml : public testing::TestWithParam<PseudoXmlCase> {};

TEST_P(PseudoXml, ReadsPairsAfterTheRootElement) {
  const PseudoXmlCase& c = GetParam();
  EXPECT_EQ(ZEVExtensions::dictionaryWithPseudoXMLStringNoEncoding(c.input), c.plain);
  EXPECT_EQ(ZEVExtensions::dictionaryWithPseudoXMLString(c.input), c.encoded);
}

// The last characters before the next ">" are cut off as the closing tag, two for "</" plus the
// length of the key, without a look at what they are. In TagsAreNotChecked the key "a" takes three
// characters from "1xyz", which leaves "1".
const PseudoXmlCase kCases[] = {
    {"TwoPairs", "<r><a>1</a><b>2</b></r>", Dictionary{{"a", "1"}, {"b", "2"}},
     Dictionary{{"a", "1"}, {"b", "2"}}},
    // One key element is a complete document; it is read, not dropped.
    {"OnePair", "<r><a>1</a></r>", Dictionary{{"a", "1"}}, Dictionary{{"a", "1"}}},
    {"EmptyRoot", "<r></r>", std::nullopt, std::nullopt},
    {"NoClosingRoot", "<r><a>1</a>", std::nullopt, std::nullopt},
    {"Empty", "", std::nullopt, std::nullopt},
    {"LaterKeyWins", "<r><a>1</a><a>2</a></r>", Dictionary{{"a", "2"}}, Dictionary{{"a", "2"}}},
    {"EmptyValue", "<r><a></a></r>", Dictionary{{"a", ""}}, Dictionary{{"a", ""}}},
    // "x" cannot hold "</abc": that pair is skipped, the next one is read.
    {"ValueTooShort", "<r><abc>x><b>2</b></r>", Dictionary{{"b", "2"}}, Dictionary{{"b", "2"}}},
    {"Escapes", "<r><a>x y/z%?#</a><b>\xC3\xA9</b></r>",
     Dictionary{{"a", "x y/z%?#"}, {"b", "\xC3\xA9"}},
     Dictionary{{"a", "x%20y%2Fz%25%3F%23"}, {"b", "%C3%A9"}}},
    {"HostCharactersStay", "<r><h>aZ09-._~!$&'()*+,;=:[]</h></r>",
     Dictionary{{"h", "aZ09-._~!$&'()*+,;=:[]"}}, Dictionary{{"h", "aZ09-._~!$&'()*+,;=:[]"}}},
    // The closing tag is cut by characters, not bytes: "</é" is three characters, four bytes.
    {"KeyOutsideAscii", "<r><\xC3\xA9>v\xC3\xA9</\xC3\xA9></r>",
     Dictionary{{"\xC3\xA9", "v\xC3\xA9"}}, Dictionary{{"\xC3\xA9", "v%C3%A9"}}},
    {"InvalidUtf8", "<r><a>\xFF</a></r>", std::nullopt, std::nullopt},
    {"TagsAreNotChecked", "<r><a>1xyz><b>2</b></r>", Dictionary{{"a", "1"}, {"b", "2"}},
     Dictionary{{"a", "1"}, {"b", "2"}}},
};

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PseudoXml, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PseudoXmlNull, ANullStringGivesNull) {
  EXPECT_EQ(ZEVExtensions::dictionaryWithPseudoXMLString(std::nullopt), std::nullopt);
  EXPECT_EQ(ZEVExtensions::dictionaryWithPseudoXMLStringNoEncoding(std::nullopt), std::nullopt);
}

}  // namespace
