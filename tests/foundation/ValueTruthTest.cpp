/*
 * // Runs one table of values through the three truth rules, once as a property-list value and
 * once as the archive object made from it, so the two readers cannot drift apart. A missing value
 * is checked separately at the end.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/ValueTruth.h>

#include <cstdint>
#include <limits>

namespace qb::plist {
namespace {

// Each rule on the same values, for property-list values and archive objects alike: the readers
// that used to be written out by hand in several places differed exactly here.
TEST(ValueTruth, EachRuleOnEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Value value;
    // // Looks at numbers and booleans; text is false here, even "YES". NaN counts as non-zero.
    bool nonZero;       // isTrueOrNonZero
    // // Agrees with dropping the fraction first: 0.5 becomes 0 and is false, -1.5 becomes -1 and
    // is true. NaN is false, infinity true.
    bool wholeNonZero;  // isTrueOrWholeNonZero
    // // Text counts here: "  +1" and "007" are true past blanks, sign and leading zeros, while
    // "0x1" stops at its 0 and is false.
    int read;           // readBoolean: 0 false, 1 true, -1 the default
  } cases[] = {
      {"true", Value(true), true, true, 1},
      {"false", Value(false), false, false, 0},
      {"zero", Value(0), false, false, 0},
      {"one", Value(1), true, true, 1},
      {"minus one", Value(-1), true, true, 1},
      {"largest unsigned", Value(Integer::fromUnsigned(UINT64_MAX)), true, true, 1},
      {"0.0", Value(0.0), false, false, 0},
      {"-0.0", Value(-0.0), false, false, 0},
      {"0.5", Value(0.5), true, false, 1},
      {"-1.5", Value(-1.5), true, true, 1},
      {"NaN", Value(nan), true, false, 1},
      {"infinity", Value(std::numeric_limits<double>::infinity()), true, true, 1},
      {"YES", Value("YES"), false, false, 1},
      {"true as text", Value("true"), false, false, 1},
      {"  +1", Value("  +1"), false, false, 1},
      {"007", Value("007"), false, false, 1},
      {"no", Value("no"), false, false, 0},
      {"0 as text", Value("0"), false, false, 0},
      {"empty text", Value(""), false, false, 0},
      {"0x1", Value("0x1"), false, false, 0},
      {"data", Value(Data(std::string_view("1"))), false, false, -1},
      {"date", Value(Date{1}), false, false, -1},
      {"dictionary", Value(Dictionary{{"a", true}}), false, false, -1},
      {"array", Value(Array{true}), false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const archive::Object object = archive::Object::fromPlist(c.value);
    EXPECT_EQ(isTrueOrNonZero(&c.value), c.nonZero);
    EXPECT_EQ(isTrueOrNonZero(&object), c.nonZero);
    EXPECT_EQ(isTrueOrWholeNonZero(&c.value), c.wholeNonZero);
    EXPECT_EQ(isTrueOrWholeNonZero(&object), c.wholeNonZero);
    // // Both defaults are tried: a row with 0 or 1 must ignore them, and a row with -1 must
    // return each of them.
    for (bool fallback : {false, true}) {
      const bool expected = c.read < 0 ? fallback : c.read == 1;
      EXPECT_EQ(readBoolean(&c.value, fallback), expected);
      EXPECT_EQ(readBoolean(&object, fallback), expected);
    }
  }
  // // No value at all: false under the first two rules, the caller's default under readBoolean.
  const Value* none = nullptr;
  EXPECT_FALSE(isTrueOrNonZero(none));
  EXPECT_FALSE(isTrueOrWholeNonZero(none));
  EXPECT_TRUE(readBoolean(none, true));
  EXPECT_FALSE(readBoolean(none, false));
}

}  // namespace
}  // namespace qb::plist
