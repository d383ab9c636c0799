/*
 * Checks that property lists survive being written and read again, and that each way of failing
 * leaves the right trace in the system log. Values are serialized as XML text or binary data,
 * parsed again and compared with the original, with one nested sample dictionary shared by several
 * tests. A LogCapture collects what is logged while it is in scope, so it is opened before the
 * calls it watches. Null input and unparsable strings must fail in silence, while a wrong
 * top-level kind, a serializer error or unparsable data must leave a message.
 */
#include "foundation/plist/ZEVExtensions.h"

#include <gtest/gtest.h>

#include <quorbis/foundation/PlistCodec.h>

#include <string>
#include <vector>

#include "platform/log/SystemLog.h"

namespace {

using qb::platform::LogCapture;
using qb::platform::SystemLogType;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// Mixes a string with characters that XML must escape, raw bytes, numbers, a boolean and a nested
// dictionary, so that one round trip covers them together. The static local is built on the first
// call and lives until the program ends, so callers may keep the reference or take its address.
const Value& sampleDictionary() {
  static const Value value = Dictionary{
      {"Name", "Wi-Fi & \"more\" <here>"},
      {"Count", 3},
      {"Blob", qb::plist::Data(std::string_view("\x00\xFF", 2))},
      {"List", Array{true, 1.25, Dictionary{{"Nested", "x"}}}},
  };
  return value;
}

// The reparsed value is compared, not the text, which leaves the writer free in its layout and key
// order.
TEST(ZEVExtensions, StringWithPropertyListWritesXmlThatReadsBack) {
  LogCapture capture;
  std::optional<std::string> xml = ZEVExtensions::stringWithPropertyList(&sampleDictionary());
  ASSERT_TRUE(xml.has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that does not scan the whole text.
  EXPECT_EQ(xml->rfind("<?xml", 0), 0u);
  qb::plist::ReadResult back =
      qb::plist::readXml({reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()});
  ASSERT_TRUE(back.has_value()) << back.error().description();
  EXPECT_TRUE(*back == sampleDictionary());
  EXPECT_TRUE(capture.records().empty());
}

TEST(ZEVExtensions, DataWithPropertyListWritesTheBinaryForm) {
  LogCapture capture;
  const Value array = Array{"a", sampleDictionary()};
  std::optional<qb::plist::Data> data = ZEVExtensions::dataWithPropertyList(&array);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->view().substr(0, 8), "bplist00");
  std::optional<Value> back = ZEVExtensions::propertyListSafe(*data);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == array);
  EXPECT_TRUE(capture.records().empty());
}

// Scalars, dates and data are valid values but are refused at the top level, and each function
// must log a message with its own name in it.
TEST(ZEVExtensions, OnlyContainersAreSerialized) {
  const Value notContainers[] = {
      Value("text"),           Value(7), Value(2.5), Value(false), Value(qb::plist::Date{0}),
      Value(qb::plist::Data())};
  for (const Value& input : notContainers) {
    SCOPED_TRACE(std::string(qb::plist::kindName(input.kind())));
    // A new capture for each kind keeps a message from an earlier round from satisfying the checks
    // below.
    LogCapture capture;
    EXPECT_FALSE(ZEVExtensions::stringWithPropertyList(&input).has_value());
    EXPECT_FALSE(ZEVExtensions::dataWithPropertyList(&input).has_value());
    EXPECT_TRUE(capture.contains(
        "[HXString +stringWithPropertyList] input propertyList is not HXDictionary or HXArray",
        SystemLogType::Default));
    EXPECT_TRUE(capture.contains(
        "[HXString +dataWithPropertyList] input propertyList is not HXDictionary or HXArray",
        SystemLogType::Default));
  }
}

TEST(ZEVExtensions, NullInputFailsWithoutAMessage) {
  LogCapture capture;
  // A default-constructed value holds nothing. It must be treated like a null pointer, not like a
  // value of the wrong kind, which would be logged.
  const Value null;
  EXPECT_FALSE(ZEVExtensions::stringWithPropertyList(nullptr).has_value());
  EXPECT_FALSE(ZEVExtensions::stringWithPropertyList(&null).has_value());
  EXPECT_FALSE(ZEVExtensions::dataWithPropertyList(nullptr).has_value());
  EXPECT_FALSE(ZEVExtensions::dataWithPropertyList(&null).has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(ZEVExtensions, SerializerFailuresAreLogged) {
  // Invalid UTF-8 fits neither form; a control character fits binary but not XML.
  const Value invalidUtf8 = Dictionary{{"Name", std::string("\xC3\x28")}};
  const Value controlCharacter = Array{std::string("bell \x07")};
  {
    LogCapture capture;
    EXPECT_FALSE(ZEVExtensions::stringWithPropertyList(&controlCharacter).has_value());
    // The expected text stops at the opening quote, so the test does not depend on the
    // serializer's own wording.
    EXPECT_TRUE(
        capture.contains("[HXData +stringWithPropertyList] [HXPropertyListSerialization "
                         "dataFromPropertyList:] returned \"",
                         SystemLogType::Default));
    EXPECT_TRUE(ZEVExtensions::dataWithPropertyList(&controlCharacter).has_value());
  }
  {
    LogCapture capture;
    EXPECT_FALSE(ZEVExtensions::dataWithPropertyList(&invalidUtf8).has_value());
    EXPECT_TRUE(
        capture.contains("[HXData +dataWithPropertyList]: [HXPropertyListSerialization "
                         "dataFromPropertyList:] returned \"",
                         SystemLogType::Default));
  }
}

TEST(ZEVExtensions, PropertyListSafeOnDataReadsAnyFormAndLogsFailures) {
  {
    LogCapture capture;
    std::optional<Value> text = ZEVExtensions::propertyListSafe(qb::plist::Data("(a, <00>)"));
    ASSERT_TRUE(text.has_value());
    // The length is given because a plain C string would end at the zero byte and yield empty data
    // instead of one byte.
    EXPECT_TRUE(*text == (Array{"a", qb::plist::Data(std::string_view("\0", 1))}));
    EXPECT_TRUE(capture.records().empty());
  }
  {
    LogCapture capture;
    // The closing parenthesis is missing, and the offset in the message is that of the opening
    // one.
    EXPECT_FALSE(ZEVExtensions::propertyListSafe(qb::plist::Data("(a, b")).has_value());
    EXPECT_TRUE(
        capture.contains("[HXData -propertyListSafe]: [HXPropertyListSerialization "
                         "propertyListFromData:] returned \"unterminated array at offset 0\"",
                         SystemLogType::Default));
  }
}

TEST(ZEVExtensions, PropertyListSafeOnStringReadsTheText) {
  LogCapture capture;
  // The explicit string_view selects the overload for text, whose parse failures stay silent,
  // unlike those of the Data overload tested above.
  std::optional<Value> value = ZEVExtensions::propertyListSafe(std::string_view("{ a = (b); }"));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(*value == (Dictionary{{"a", Array{"b"}}}));

  std::optional<std::string> xml = ZEVExtensions::stringWithPropertyList(&sampleDictionary());
  ASSERT_TRUE(xml.has_value());
  std::optional<Value> fromXml = ZEVExtensions::propertyListSafe(std::string_view(*xml));
  ASSERT_TRUE(fromXml.has_value());
  EXPECT_TRUE(*fromXml == sampleDictionary());

  EXPECT_FALSE(ZEVExtensions::propertyListSafe(std::string_view("{ a = ")).has_value());
  EXPECT_FALSE(ZEVExtensions::propertyListSafe(std::string_view("")).has_value());
  // A parse failure is not an exception, so nothing is logged.
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
