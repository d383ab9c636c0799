/*
 * Tests xmlTextGrowth, a fast check that tells how many bytes a text gains when escaped for XML,
 * against a slow reference that goes character by character. The fast check may decline to answer,
 * and that is accepted for any string. When it does answer, the number must equal the reference's,
 * and text that XML cannot hold must get no answer. Chosen strings cover known edges, random ones
 * the rest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/plist/PlainText.h"
#include "platform/plist/XmlChars.h"

namespace {

using qb::plist::detail::xmlTextGrowth;

// The exact rule, one character at a time: what the fast check must agree with whenever it
// answers.
std::optional<std::size_t> referenceGrowth(const std::string& s) {
  // Unsigned bytes matter here: where char is signed, bytes from 0x80 up would be negative and
  // fall into the control character test.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  std::size_t growth = 0;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      // A result of 0 stands for a sequence that is malformed, cut off by end or not an XML
      // character. Valid sequences are copied as they are and add no growth.
      const std::size_t n = qb::plist::xml::multiByteXmlChar(p, end);
      if (n == 0) return std::nullopt;
      p += n;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    // Growth is the length of the escape minus the one byte it replaces: "&amp;" adds 4 and "&lt;"
    // adds 3, so "a<b&c" gives 7.
    if (c == '&' || c == '\r') growth += 4;
    if (c == '<' || c == '>') growth += 3;
    ++p;
  }
  return growth;
}

std::string padded(const std::string& s) {
  // The filler goes in front so that the broken sequence stays at the very end. Testing the size
  // first keeps 40 - s.size() from wrapping for longer strings.
  return std::string(s.size() < 40 ? 40 - s.size() : 0, 'x') + s;
}

TEST(XmlTextGrowth, AgreesWithTheExactRuleOnChosenStrings) {
  // The literal with 9F is split so that the following e is not read as another hex digit. In the
  // last two cases the character takes bytes 15 to 17 and 14 to 17, across offset 16.
  const std::string cases[] = {
      "plain ascii text that is long enough",
      "escapes & < > and a \r return in a line of text",
      "Gr\xC3\xBC\xC3\x9F" "e \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80 mixed scripts here",
      "\xEF\xBF\xBD replacement character is fine at the start of this",
      "noncharacter \xEF\xBF\xBE in the middle of a long string",
      "noncharacter \xEF\xBF\xBF in the middle of a long string",
      "surrogate \xED\xA0\x80 encoded in UTF-8 is not a character",
      "overlong \xC0\xAF slash and more text after it",
      "overlong three \xE0\x80\xAF and more text after it",
      "beyond the last code point \xF4\x90\x80\x80 text",
      "a lone continuation \x80 byte inside of ascii text",
      "a control \x01 character inside of ascii text here",
      "a tab\tand a newline\n are allowed in this text",
      padded("cut off at the very end \xE6\xBC"),
      padded("cut off at the very end \xF0\x9F\x98"),
      padded("ends with a lead byte \xC3"),
      std::string(15, 'a') + "\xE6\xBC\xA2",  // a character across the first block boundary
      std::string(14, 'a') + "\xF0\x9F\x98\x80" + std::string(20, 'b'),
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s);
    const auto fast = xmlTextGrowth(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    const auto exact = referenceGrowth(s);
    if (fast) {
      EXPECT_EQ(fast, exact);  // an answer must be the right one
    }
    if (!exact) {
      EXPECT_FALSE(fast);  // and never for a string the writer must refuse
    }
  }
}

TEST(XmlTextGrowth, AgreesWithTheExactRuleOnRandomStrings) {
  // Bytes biased towards the interesting ones: leads, continuations, escapes, controls, EF/BF.
  const unsigned char alphabet[] = {'a', ' ', '&', '<', '>', '\r', '\n', '\t', 0x01, 0x7F,
                                    0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBE, 0xBF, 0xC0, 0xC2,
                                    0xDF, 0xE0, 0xE6, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  std::size_t answered = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s(16 + random() % 40, 'a');
    for (auto& c : s) {
      // Mostly valid text, so that the fast path answers often enough to be tested.
      c = random() % 4 == 0 ? static_cast<char>(alphabet[random() % sizeof alphabet]) : 'a';
    }
    const auto fast = xmlTextGrowth(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    const auto exact = referenceGrowth(s);
    if (fast) {
      ++answered;
      ASSERT_EQ(fast, exact) << testing::PrintToString(s);
    }
    if (!exact) {
      ASSERT_FALSE(fast) << testing::PrintToString(s);
    }
  }
  // Without this, a check that declined every string would pass the loop above.
  EXPECT_GT(answered, 0u);
}

}  // namespace
