// The strict JSON reader: what it reads into which property-list value, and every text it
// refuses, with the byte it stopped at.
#include <gtest/gtest.h>

#include <string>

#include "plutil/JsonReader.h"
#include "plutil/JsonWriter.h"

namespace qb::plutil {
namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// Runs readJson over tables of short texts, one for what it accepts and one for what it refuses.
// Accepted texts are compared as whole property-list values, refused ones by the byte offset and a
// part of the reason. The limits on nesting and size are tried just inside or just beyond their
// edge.
TEST(JsonReader, ReadsEveryKindIntoItsPropertyListValue) {
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"true", Value(true)},
      {" false\n", Value(false)},
      {"0", Value(plist::Integer(0))},
      {"-9223372036854775808", Value(plist::Integer(INT64_MIN))},
      {"18446744073709551615", Value(plist::Integer::fromUnsigned(UINT64_MAX))},
      {"-0.5e1", Value(-5.0)},
      {"1E+2", Value(100.0)},
      {R"("a\"\\\/\b\f\n\r\t")", Value(std::string("a\"\\/\b\f\n\r\t"))},
      {R"("\u00e9\u20ac\ud83d\ude00")", Value(std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"))},
      {R"("\u0000")", Value(std::string(1, '\0'))},
      {"\"\xC3\xA9\"", Value(std::string("\xC3\xA9"))},
      {"\xEF\xBB\xBF[]", Value(Array{})},
      {R"({"b": [1, {"c": "d"}], "a": {}})",
       Value(Dictionary{{"b", Array{1, Dictionary{{"c", "d"}}}}, {"a", Dictionary{}}})},
  };
  for (const auto& c : cases) {
    auto read = readJson(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().description();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Keys keep the text's order, which the writer keeps too.
  auto ordered = readJson(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  // Pins the layout as well: two spaces of indent and a newline at the end.
  EXPECT_EQ(*writeJson(*ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}\n");
}

TEST(JsonReader, RefusesWhatHasNoFaithfulValueAndWhatIsNotJson) {
  // The offset counts bytes from zero and points at the offending part. In {"a": 1, "a": 2} the
  // second key opens at byte 9; in 1. the missing digit belongs at byte 2, the end of the text.
  // Sixty-five brackets fail at byte 64, the first one too deep.
  const struct {
    std::string text;
    std::size_t offset;
    // Only a part of the message, so the wording around it may change.
    const char* reason;
  } cases[] = {
      {R"({"a": null})", 6, "null has no property-list form"},
      {R"({"a": 1, "a": 2})", 9, "a key is given twice in one object"},
      {"18446744073709551616", 0, "an integer outside"},
      {"-9223372036854775809", 0, "an integer outside"},
      {"1e999", 0, "beyond a double's range"},
      {R"(["\ud800"])", 2, "lone surrogate"},
      {R"("\udc00")", 1, "lone surrogate"},
      {R"("\ud800\u0041")", 1, "lone surrogate"},
      {"\"\xC3\x28\"", 1, "not UTF-8"},
      {"\"\xED\xA0\x80\"", 1, "not UTF-8"},  // an encoded surrogate
      {"\"a\tb\"", 2, "control character"},
      {R"("\x41")", 1, "not a JSON escape"},
      {R"("\u12")", 3, "four hexadecimal digits"},
      {"01", 1, "text follows the value"},
      {"1.", 2, "a digit must follow a decimal point"},
      {"1e", 2, "exponent"},
      {"+1", 0, "not a JSON value"},
      {"NaN", 0, "not a JSON value"},
      {"tru", 0, "not a JSON value"},
      {"[1,]", 3, "not a JSON value"},
      {R"({"a" 1})", 5, "\":\""},
      {"{1: 2}", 1, "key must be a string"},
      {"[1 2]", 3, "\",\" or \"]\""},
      {"[1", 2, "ends inside an array"},
      {R"({"a": 1)", 7, "ends inside an object"},
      {"\"abc", 4, "ends inside a string"},
      {"", 0, "ends where a value should be"},
      {"{} {}", 3, "text follows the value"},
      {std::string(65, '[') + std::string(65, ']'), 64, "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto read = readJson(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    // Checked apart from the reason, since a right message can come with a wrong position.
    EXPECT_EQ(read.error().offset, c.offset) << c.text << ": " << read.error().description();
    EXPECT_NE(read.error().reason.find(c.reason), std::string::npos)
        << c.text << ": " << read.error().description();
  }
  // The limits are the caller's.
  EXPECT_TRUE(readJson(std::string(64, '[') + std::string(64, ']')).has_value());
  // The text has nine bytes against a limit of eight. It is refused as a whole, hence byte 0.
  auto big = readJson("[1, 2, 3]", JsonReadLimits{8, 64});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().description(), "the text is larger than the limit at byte 0");
}

}  // namespace
}  // namespace qb::plutil
