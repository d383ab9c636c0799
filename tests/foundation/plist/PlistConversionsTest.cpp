/*
 * Checks the conversions between property-list values and raw bytes in both directions. Writing
 * turns a dictionary into a binary buffer and hands out a pointer and a length into it; reading
 * takes such a pair, parses it in whatever form it has, and then checks that the result is the
 * kind asked for. Failure is an empty optional. Unreadable bytes and a wrong kind are also logged,
 * while missing arguments, lengths below one and unwritable values stay silent, so each test
 * captures the system log around its calls.
 */
#include "foundation/plist/PlistConversions.h"

#include <gtest/gtest.h>

#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/log/SystemLog.h"
#include "support/TestSupport.h"

namespace {

using qb::platform::LogCapture;
using qb::platform::SystemLogType;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::bytesOf;

Dictionary sampleRequest() {
  // Mixes value kinds and nesting, with dates both at the top and deep inside, so a loss at any
  // depth breaks the round trip. Blob needs its explicit length of 4: it begins with a zero byte,
  // where a plain C string would end.
  return Dictionary{
      {"PayloadIdentifier", "com.example.profile"},
      {"Count", 42},
      {"Negative", -7},
      {"Ratio", 0.5},
      {"Enabled", true},
      {"Installed", qb::plist::Date{725000000.5}},
      {"Blob", qb::plist::Data(std::string_view("\x00\x01\xFE\xFF", 4))},
      {"Unicode", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"PayloadContent",
       Array{Dictionary{{"PayloadType", "com.example.a"}, {"Empty", Array{}}},
             Array{"x", Dictionary{{"Deep", Dictionary{{"Deeper", qb::plist::Date{-1.0}}}}}}}},
  };
}

TEST(PlistConversions, DictionaryRoundTripsThroughTheBinaryForm) {
  LogCapture capture;
  const Dictionary request = sampleRequest();
  const std::uint8_t* bytes = nullptr;
  std::int64_t length = -1;
  std::optional<qb::plist::Data> buffer =
      DataAndBytesAndLengthFromDictionary(&request, &bytes, &length);
  ASSERT_TRUE(buffer.has_value());
  // The pointer refers to the returned buffer and is not a copy, so it can be used only as long as
  // that buffer lives.
  EXPECT_EQ(bytes, buffer->data());
  EXPECT_EQ(length, static_cast<std::int64_t>(buffer->size()));
  // Fatal on purpose, because the comparison below reads eight bytes.
  ASSERT_GE(length, 8);
  EXPECT_EQ(std::memcmp(bytes, "bplist00", 8), 0);

  std::optional<Dictionary> back = DictionaryCreateFromBytesAndLength(bytes, length);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == request);
  EXPECT_TRUE(capture.records().empty());
}

TEST(PlistConversions, MissingArgumentsClearTheOutParameters) {
  LogCapture capture;
  const Dictionary request = sampleRequest();
  const std::uint8_t sentinel = 0;
  // Starts as a valid address, and the length as 99, so the checks can tell a parameter that was
  // cleared from one that was never touched.
  const std::uint8_t* bytes = &sentinel;
  std::int64_t length = 99;

  EXPECT_FALSE(DataAndBytesAndLengthFromDictionary(nullptr, &bytes, &length).has_value());
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0);

  // The call above has already set the length to 0, so it needs a new value before the next check
  // means anything.
  length = 99;
  EXPECT_FALSE(DataAndBytesAndLengthFromDictionary(&request, nullptr, &length).has_value());
  EXPECT_EQ(length, 0);

  bytes = &sentinel;
  EXPECT_FALSE(DataAndBytesAndLengthFromDictionary(&request, &bytes, nullptr).has_value());
  EXPECT_EQ(bytes, nullptr);
  EXPECT_TRUE(capture.records().empty());
}

TEST(PlistConversions, UnwritableDictionaryFailsWithoutAMessage) {
  LogCapture capture;
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  const Dictionary bad{{"Name", std::string("\xC3\x28")}};  // not UTF-8: no form can carry it
  const std::uint8_t sentinel = 0;
  const std::uint8_t* bytes = &sentinel;
  std::int64_t length = 99;
  EXPECT_FALSE(DataAndBytesAndLengthFromDictionary(&bad, &bytes, &length).has_value());
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST(PlistConversions, NoBytesOrNoLengthYieldsNothingSilently) {
  LogCapture capture;
  const std::vector<std::uint8_t> array = bytesOf("(a, b)");
  // The bytes themselves are readable, so the length alone causes the refusal. A negative length
  // converted to an unsigned size would become huge and send the parser far past the buffer, hence
  // the row with the lowest value.
  for (const std::int64_t length :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(PropertyListCreateFromBytesAndLength(array.data(), length).has_value());
    EXPECT_FALSE(DictionaryCreateFromBytesAndLength(array.data(), length).has_value());
    EXPECT_FALSE(ArrayCreateFromBytesAndLength(array.data(), length).has_value());
  }
  // 6 is the true size of "(a, b)", which leaves the null pointer as the only thing wrong.
  EXPECT_FALSE(PropertyListCreateFromBytesAndLength(nullptr, 6).has_value());
  EXPECT_FALSE(ArrayCreateFromBytesAndLength(nullptr, 6).has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(PlistConversions, WrongKindIsDroppedWithAMessage) {
  // Both texts parse without error, so the failures below can come only from the kind of the
  // result. Each message names the function that was called.
  const std::vector<std::uint8_t> array = bytesOf("(a, b)");
  const std::vector<std::uint8_t> dictionary = bytesOf("{ a = b; }");
  const auto length = [](const std::vector<std::uint8_t>& v) {
    return static_cast<std::int64_t>(v.size());
  };
  {
    LogCapture capture;
    EXPECT_FALSE(DictionaryCreateFromBytesAndLength(array.data(), length(array)).has_value());
    EXPECT_TRUE(capture.contains("DictionaryCreateFromBytesAndLength has wrong class",
                                 SystemLogType::Default));
  }
  {
    LogCapture capture;
    std::optional<Array> read = ArrayCreateFromBytesAndLength(array.data(), length(array));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (Array{"a", "b"}));
    EXPECT_TRUE(capture.records().empty());
  }
  {
    LogCapture capture;
    EXPECT_FALSE(ArrayCreateFromBytesAndLength(dictionary.data(), length(dictionary)).has_value());
    EXPECT_TRUE(
        capture.contains("ArrayCreateFromBytesAndLength has wrong class", SystemLogType::Default));
  }
}

TEST(PlistConversions, UnreadableBytesAreLoggedWithTheReason) {
  LogCapture capture;
  // The semicolon and the closing brace are missing. Offset 0 in the message is where the
  // dictionary opens, not where the text runs out, and the message carries the name of the general
  // reader that the dictionary reader relies on.
  const std::vector<std::uint8_t> garbage = bytesOf("{ a = b ");
  EXPECT_FALSE(
      DictionaryCreateFromBytesAndLength(garbage.data(), static_cast<std::int64_t>(garbage.size()))
          .has_value());
  EXPECT_TRUE(capture.contains(
      "PropertyListCreateFromBytesAndLength error = unterminated dictionary at offset 0",
      SystemLogType::Default));
  // A reply that never parsed is not also of the wrong class.
  EXPECT_FALSE(capture.contains("wrong class"));
}

}  // namespace
