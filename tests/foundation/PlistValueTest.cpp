#include <gtest/gtest.h>
#include <quorbis/foundation/PlistValue.h>

#include <cmath>
#include <limits>

namespace qb::plist {
namespace {

TEST(PlistValue, CopiesAreIndependentTrees) {
  Dictionary inner{{"k", 1}};
  Value original(Dictionary{{"inner", inner}, {"list", Array{"a", 2.5, true}}});
  Value copy = original;
  copy.asDictionary()->find("inner")->asDictionary()->set("k", 2);
  EXPECT_EQ(*original.asDictionary()->getDictionary("inner")->find("k"), Value(1));
  EXPECT_FALSE(original == copy);
}

TEST(PlistValue, EqualityIsTypeStrictAndIgnoresKeyOrder) {
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(1) == Value(true));
  EXPECT_FALSE(Value("1") == Value(Data(std::string_view("1"))));
  EXPECT_FALSE(Value(0.0) == Value(-0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Value(nan) == Value(nan));
  EXPECT_TRUE(Value(Dictionary{{"a", 1}, {"b", 2}}) == Value(Dictionary{{"b", 2}, {"a", 1}}));
  EXPECT_FALSE(Value(Dictionary{{"a", 1}}) == Value(Dictionary{{"a", 1}, {"b", 2}}));
}

TEST(PlistValue, IntegersCoverSignedAndUnsignedExtremes) {
  const Integer maxUnsigned = Integer::fromUnsigned(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(maxUnsigned.isUnsigned());
  EXPECT_FALSE(Integer(-1) == maxUnsigned);  // same bits, different numbers
  EXPECT_TRUE(Integer::fromUnsigned(5) == Integer(5));
  EXPECT_TRUE(Integer(std::numeric_limits<std::int64_t>::min()).isNegative());
}

TEST(PlistValue, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d;
  d.set("z", 1);
  d.set("a", 2);
  d.set("z", 3);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.begin()->key, "z");
  EXPECT_EQ(d.begin()->value, Value(3));
  EXPECT_TRUE(d.erase("z"));
  EXPECT_FALSE(d.erase("z"));
  EXPECT_EQ(d.begin()->key, "a");
}

}  // namespace
}  // namespace qb::plist
