/*
 * // Checks the property-list value tree: copies that share nothing, equality that separates
 * types, integers over the signed and unsigned ranges, and dictionaries that keep insertion order.
 * The dictionary tests keep a plain vector of expected keys beside the dictionary and compare both
 * after each kind of change, at sizes on either side of the one where indexing starts. The last
 * test drives the position index directly, with hashes chosen to collide.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistValue.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qb::plist {
namespace {

TEST(PlistValue, CopiesAreIndependentTrees) {
  Dictionary inner{{"k", 1}};
  Value original(Dictionary{{"inner", inner}, {"list", Array{"a", 2.5, true}}});
  Value copy = original;
  // // The change is made two levels down, so a copy that shared its inner dictionary would alter
  // the original too.
  copy.asDictionary()->find("inner")->asDictionary()->set("k", 2);
  EXPECT_EQ(*original.asDictionary()->getDictionary("inner")->find("k"), Value(1));
  EXPECT_FALSE(original == copy);
}

TEST(PlistValue, EqualityIsTypeStrictAndIgnoresKeyOrder) {
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(1) == Value(true));
  EXPECT_FALSE(Value("1") == Value(Data(std::string_view("1"))));
  // // Differs from the == of double in both directions: zeros of opposite sign are apart, and a
  // NaN equals a NaN.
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
  // // A value that fits the signed range is one number, whichever way it was made.
  EXPECT_TRUE(Integer::fromUnsigned(5) == Integer(5));
  EXPECT_TRUE(Integer(std::numeric_limits<std::int64_t>::min()).isNegative());
}

TEST(PlistValue, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d;
  d.set("z", 1);
  d.set("a", 2);
  // // Replaces the 1 where it stands: the size stays 2 and "z" stays first.
  d.set("z", 3);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.begin()->key, "z");
  EXPECT_EQ(d.begin()->value, Value(3));
  EXPECT_TRUE(d.erase("z"));
  EXPECT_FALSE(d.erase("z"));
  EXPECT_EQ(d.begin()->key, "a");
}

// // Lists the keys as iteration gives them. Dictionary equality ignores order, so order has to be
// compared through this.
std::vector<std::string> keysOf(const Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& entry : d) keys.push_back(entry.key);
  return keys;
}

// The same operations below, at and well past the size from which dictionaries are indexed.
TEST(PlistValue, DictionaryOperationsAgreeAtEverySize) {
  // // Sizes just around kIndexFrom catch a fault in the switch to the index; 300 lies well past
  // it.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, Dictionary::kIndexFrom,
                        Dictionary::kIndexFrom + 1, Dictionary::kIndexFrom + 2, std::size_t{300}}) {
    SCOPED_TRACE(n);
    Dictionary d;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < n; ++i) {
      // // 7919 shares no factor with 1000, so the first 1000 keys are distinct, yet unsorted: k0,
      // k919, k838, k757.
      order.push_back("k" + std::to_string((i * 7919) % 1000));
      d.set(order.back(), static_cast<long long>(i));
    }
    ASSERT_EQ(keysOf(d), order);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*d.find(order[i]), Value(static_cast<long long>(i)));
    EXPECT_EQ(d.find("absent"), nullptr);
    // // The steps below use order.front() and order.back(), which need at least one key.
    if (n == 0) continue;

    // A replaced key keeps its place; an erased one leaves the others in order and findable.
    d.set(order.front(), "first");
    if (n > 1) d.set(order.back(), "last");
    EXPECT_EQ(keysOf(d), order);
    // // For n = 1 this is position 0, so the erase leaves an empty dictionary and "again" becomes
    // its front key below.
    const std::size_t middle = n / 2;
    ASSERT_TRUE(d.erase(order[middle]));
    EXPECT_FALSE(d.erase(order[middle]));
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(middle));
    ASSERT_EQ(keysOf(d), order);
    for (const std::string& key : order) ASSERT_NE(d.find(key), nullptr) << key;
    // // A miss after an erase: the search must still come to an end.
    EXPECT_EQ(d.find(order.empty() ? "k" : "k-erased"), nullptr);
    // Put back, it goes to the end.
    d.set("again", true);
    order.push_back("again");
    EXPECT_EQ(keysOf(d), order);

    // Copies and moved-to dictionaries find their keys and change independently; equality
    // ignores the order.
    const Value front = *d.find(order.front());
    Dictionary copy = d;
    // // 0.5 differs from whatever the front key holds here: an integer, "first", "last" or true.
    copy.set(order.front(), 0.5);
    EXPECT_FALSE(copy == d);
    EXPECT_EQ(*d.find(order.front()), front);
    Dictionary reversed;
    // // Same entries, opposite insertion order, so the two are equal only if order is ignored.
    for (auto it = order.rbegin(); it != order.rend(); ++it) reversed.set(*it, *d.find(*it));
    EXPECT_TRUE(reversed == d);
    Dictionary moved = std::move(reversed);
    EXPECT_TRUE(moved.contains("again"));
    EXPECT_TRUE(reversed.empty());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_FALSE(reversed.contains("again"));
    // // A moved-from dictionary must work again as an empty one, with no trace of its old keys.
    reversed.set("again", 1);
    EXPECT_EQ(reversed.size(), 1u);
    d.clear();
    // // clear() has to drop any index with the entries, or this lookup could reach a position
    // that is gone.
    EXPECT_EQ(d.find("again"), nullptr);
    d.set("again", 2);
    EXPECT_EQ(keysOf(d), std::vector<std::string>{"again"});
  }
}

TEST(PlistValue, DictionaryInitializerKeepsTheFirstPlaceAndTheLastValue) {
  const Dictionary d{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*d.find("a"), Value(3));
}

// Every position under one hash: probing, and removal with its shift of the later slots, must
// still find each remaining position.
TEST(PlistValue, PositionIndexSurvivesCollisionsAndRemovals) {
  // // 1 gives all positions the hash 0, 3 spreads them over 0, 16 and 32, and 1000 gives 200
  // different multiples of 16.
  for (std::uint32_t sharedHashes : {1u, 3u, 1000u}) {
    SCOPED_TRACE(sharedHashes);
    detail::PositionIndex index;
    std::vector<std::uint32_t> hashes;   // the hash of each live position
    for (std::uint32_t i = 0; i < 200; ++i) {
      hashes.push_back(i % sharedHashes * 16);  // also the same home slot in a small table
      index.add(hashes.back(), i);
    }
    // // The index knows hashes and positions, not keys; the callback decides which candidate is
    // the right one. Here that is position p itself.
    const auto findAll = [&] {
      for (std::size_t p = 0; p < hashes.size(); ++p) {
        ASSERT_EQ(index.find(hashes[p], [&](std::size_t found) { return found == p; }), p);
      }
      // // The hash is present but each candidate is refused, so the probe must run out and report
      // kNone.
      EXPECT_EQ(index.find(hashes[0], [](std::size_t) { return false; }),
                detail::PositionIndex::kNone);
    };
    findAll();
    // // Each removal shortens the list: 197 is the last of the 198 positions left after two
    // removals.
    for (std::size_t removed : {std::size_t{0}, std::size_t{100}, std::size_t{197}, std::size_t{50}}) {
      index.remove(hashes[removed], removed);
      // // Later positions move down by one, as they do in the dictionary's entries, so the old
      // 101 must now be found as 100.
      hashes.erase(hashes.begin() + static_cast<std::ptrdiff_t>(removed));
      findAll();
    }
  }
}

}  // namespace
}  // namespace qb::plist
