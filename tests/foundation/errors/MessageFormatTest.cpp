/*
 * Checks how message texts are filled with plist values and how those values print on their own. A
 * helper turns a list of values into the pointers that the formatter takes and picks the locale
 * from a language code. The formatting tests go through that helper, while the others call the
 * value printer directly.
 */
#include "foundation/errors/MessageFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qb::detail::describeValue;
using qb::detail::formatMessage;
using qb::detail::messageLocaleFor;
using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;

std::string format(std::string_view text, const std::vector<Value>& arguments,
                   std::string_view language = "en") {
  // The pointers lead into the caller's vector, which must stay alive and unchanged during the
  // call.
  std::vector<const Value*> pointers;
  for (const Value& argument : arguments) {
    pointers.push_back(&argument);
  }
  return formatMessage(text, pointers, messageLocaleFor(language));
}

TEST(FormatMessage, SubstitutesOnlyItsOwnConversionsAndNeverReadsPastTheArguments) {
  struct Case {
    std::string_view format;
    std::string_view expected;
  };
  // Every case gets the arguments "A" and 2. In the mixed one, %s and %d use them up, %ld and %lld
  // find nothing left and print "(null)", yet %2$i names its position and still gets 2. In "%%@"
  // the doubled sign gives one percent sign, which leaves the @ as plain text.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"%@ and %@", "A and 2"},
      {"%2$@ before %1$@", "2 before A"},
      {"%1$@%1$@", "AA"},
      {"%@ %@ %@", "A 2 (null)"},  // one conversion more than arguments
      {"%3$@", "(null)"},
      {"%s/%d/%ld/%lld/%2$i", "A/2/(null)/(null)/2"},
      {"100%", "100%"},
      {"%%@ %%", "%@ %"},
      {"%x %n %5d %.3s", "%x %n %5d %.3s"},  // not ours: kept as text, nothing consumed
      {"%0$@ %99999$@", "%0$@ %99999$@"},
      {"%l", "%l"},
      {"%", "%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(format(c.format, {Value("A"), Value(2)}), c.expected);
  }
}

TEST(FormatMessage, ArgumentTextIsNeverReadAsAFormat) {
  // The inserted text comes out unchanged, so the result is not scanned again for conversions.
  EXPECT_EQ(format("Payload %@ failed", {Value("%@%n%s%1$@")}), "Payload %@%n%s%1$@ failed");
}

TEST(FormatMessage, IntegerConversionsPrintNumbersAndFlagsAsIntegers) {
  EXPECT_EQ(format("Error = %d", {Value(-216)}), "Error = -216");
  // A flag prints as 1, the largest unsigned 64-bit number does not turn negative, and text under
  // %d passes through as it is.
  EXPECT_EQ(format("%d %d %d", {Value(true), Value(18446744073709551615ULL), Value("x")}),
            "1 18446744073709551615 x");
}

TEST(FormatMessage, RealsFollowTheLanguageOfTheMessage) {
  EXPECT_EQ(format("%@", {Value(1.5)}, "en"), "1.5");
  // The same number gets a decimal comma in German, so the locale has to reach the number printing
  // too.
  EXPECT_EQ(format("%@", {Value(1.5)}, "de"), "1,5");
}

TEST(DescribeValue, PrintsContainersIndentedWithNestedStringsQuotedWhereNeeded) {
  const Value value(Dictionary{
      {"a", Array{Value(1), Value("two words"), Value("plain")}},
      {"b c", Dictionary{}},
      {"q", "say \"hi\"\n"},
      {"e", Array{}},
  });
  // Entries keep the order in which they were added, q before e, and are not sorted. Empty
  // containers stay on one line.
  EXPECT_EQ(describeValue(value),
            "{\n"
            "    a = (\n"
            "        1,\n"
            "        \"two words\",\n"
            "        plain\n"
            "    );\n"
            "    \"b c\" = {};\n"
            "    q = \"say \\\"hi\\\"\\n\";\n"
            "    e = ();\n"
            "}");
  EXPECT_EQ(describeValue(Value("top level strings print as they are")),
            "top level strings print as they are");
}

TEST(DescribeValue, PrintsScalars) {
  struct Case {
    Value value;
    std::string_view expected;
  };
  // Dates count seconds from the start of 2001 in UTC, so -1 is the last second of 2000. Data
  // prints in groups of four bytes, which puts a space before ff.
  const Case cases[] = {
      {Value(), "<null>"},
      {Value(false), "false"},
      {Value(-3), "-3"},
      {Value(0.25), "0.25"},
      {Value(Date{0}), "2001-01-01 00:00:00 +0000"},
      {Value(Date{-1}), "2000-12-31 23:59:59 +0000"},
      {Value(Date::fromUnix(951782400)), "2000-02-29 00:00:00 +0000"},
      {Value(qb::plist::Uid{7}), "<UID 7>"},
      {Value(Data(std::string_view("\x01\x02\x03\x04\xff", 5))), "<01020304 ff>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected));
    EXPECT_EQ(describeValue(c.value), c.expected);
  }
}

TEST(DescribeValue, ShortensLargeDataAndOddDates) {
  const std::string big = describeValue(Value(Data(std::string(1000, 'x'))));
  EXPECT_TRUE(big.starts_with("<78787878 ")) << big;
  EXPECT_TRUE(big.ends_with(" ... (1000 bytes)>")) << big;
  // In full, 1000 bytes would need 2000 hex digits, so only a first part may be printed.
  EXPECT_LT(big.size(), 200u);
  // A date too far away for the calendar prints as its bare number.
  EXPECT_EQ(describeValue(Value(Date{1e300})), "1e+300");
}

}  // namespace
