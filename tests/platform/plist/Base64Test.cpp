/*
 * Tests Base64 with fixed vectors, round trips and malformed input. encode() and decode() return
 * new buffers, while appendEncoded() and decodeAppend() add to one that the caller holds. Decoding
 * skips white space unless told to reject it, and a failure carries a reason and an offset into
 * the text.
 */
#include "platform/plist/Base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::base64 {
namespace {

using ::testing::HasSubstr;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Turns a failure into text as well, so one EXPECT_EQ can check either outcome.
std::string decoded(std::string_view text, Whitespace whitespace = Whitespace::Skip) {
  auto out = decode(text, whitespace);
  return out ? std::string(out->begin(), out->end())
             : "<error: " + std::string(out.error().reason) + ">";
}

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encode(bytes(plain)), encoded);
    // The length includes the padding: one byte and three bytes both give 4 characters.
    EXPECT_EQ(encodedLength(plain.size()), encoded.size());
    EXPECT_EQ(decoded(encoded), plain);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  // As 7 is odd, i * 7 + 3 modulo 256 takes all 256 byte values before it repeats. The three extra
  // bytes let the lengths from 257 to 259 cover each remainder modulo 3 with all values present.
  std::vector<std::uint8_t> all(256 + 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string text = encode({all.data(), n});
    const auto back = decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<std::uint8_t>(all.begin(), all.begin() + n));
  }
}

TEST(Base64, WhiteSpaceIsSkippedOrRefused) {
  EXPECT_EQ(decoded("\n\tZm9v\r\n  YmE=\n"), "fooba");
  // White space may split a group and even stand between the two padding characters.
  EXPECT_EQ(decoded("Z m 9 v Y g = ="), "foob");
  EXPECT_EQ(decoded("  "), "");
  EXPECT_EQ(decoded("Zm9v YmE=", Whitespace::Reject), "<error: invalid base64 character>");
  EXPECT_EQ(decoded("Zm9vYmE=", Whitespace::Reject), "fooba");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  struct Case {
    std::string_view text;
    std::string_view reason;
    // Where the offending character stands, or the length of the text if the input ended too
    // early: "Zg===" fails at the third '=', offset 4, and "Zg=" at its end, offset 3.
    std::size_t offset;
  };
  const Case cases[] = {
      {"Zm9v*mE=", "invalid base64 character", 4},
      {"Zm9v-_==", "invalid base64 character", 4},  // the URL alphabet is another encoding
      {"Zm\xC3\xA9", "invalid base64 character", 2},
      {"Zm9vY", "incomplete base64 group", 5},
      {"Zm9vYm", "incomplete base64 group", 6},
      {"Zg==Zg==", "bad base64 padding", 4},
      {"Zg===", "bad base64 padding", 4},
      {"Zg=", "bad base64 padding", 3},
      {"Z===", "bad base64 padding", 1},
      {"====", "bad base64 padding", 0},
      {"Zg==x", "bad base64 padding", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Not empty at the start, so the last check notices a decoder that clears the buffer or leaves
    // behind the bytes of a good first group, such as "foo" from "Zm9v*mE=".
    std::vector<std::uint8_t> out = {1, 2};
    const auto result = decodeAppend(c.text, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(result.error().offset, c.offset);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));  // untouched on failure
  }
}

TEST(Base64, AppendsToWhatIsThere) {
  std::string text = "data: ";
  appendEncoded(bytes("hi"), text);
  EXPECT_EQ(text, "data: aGk=");
  std::vector<std::uint8_t> out = {'>'};
  ASSERT_TRUE(decodeAppend("aGk=", out).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), ">hi");
}

}  // namespace
}  // namespace qb::base64
