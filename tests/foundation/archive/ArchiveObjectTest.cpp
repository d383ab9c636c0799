/*
 * // Checks the archive object model next to the property-list one: errors whose user info holds
 * objects, class membership, identity of opaque objects, sets, and conversion in both directions.
 * A common thread is that equality, hashing and conversion must agree, since sets find members by
 * hash and errors show the same entries through a plain and an object view.
 */
#include <quorbis/foundation/ArchiveObject.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qb::archive::CodedObject;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::archive::ObjectSet;
using qb::archive::Url;
using qb::plist::Value;

std::vector<std::string> keysOf(const ObjectDictionary& d) {
  std::vector<std::string> keys;
  for (const auto& entry : d) keys.push_back(entry.key);
  return keys;
}

// // An error has two views of its user info: objectUserInfo() with all entries, and userInfo()
// with those that a property list can hold.
TEST(ErrorObjectUserInfo, KeepsEveryEntryInOrderAndThePlistOnesWhereOldCallersLook) {
  const JXError cause("Cause", 2);
  const JXError error = JXError::withObjectUserInfo(
      "D", 1,
      ObjectDictionary{{"b", 1},
                       {"where", Url{"file:///x"}},
                       {"nothing", Object()},
                       {"a", Object(ObjectArray{Object(), Object("x")})},
                       {JXUnderlyingErrorKey, cause}});
  // Property-list values stay visible through the plain user info; a null only inside an array.
  EXPECT_EQ(error.userInfo(),
            (qb::plist::Dictionary{{"b", 1}, {"a", qb::plist::Array{Value(), "x"}}}));
  // // The cause was passed as an ordinary entry, and underlyingError() still finds it; the object
  // view lists it under its key as well.
  ASSERT_NE(error.underlyingError(), nullptr);
  EXPECT_EQ(*error.underlyingError(), cause);
  EXPECT_EQ(
      keysOf(error.objectUserInfo()),
      (std::vector<std::string>{"b", "where", "nothing", "a", std::string(JXUnderlyingErrorKey)}));

  // The object entries take part in equality and survive the copy as primary error.
  EXPECT_FALSE(error == JXError::withObjectUserInfo("D", 1, ObjectDictionary{{"b", 1}}));
  // // The copy adds the primary mark, which is a boolean and so must appear in both views.
  const JXError primary = error.JXCopyAsPrimaryError();
  EXPECT_EQ(*primary.objectUserInfo().find("where"), Object(Url{"file:///x"}));
  EXPECT_EQ(*primary.objectUserInfo().find(JXIsPrimaryKey), Object(true));
  EXPECT_EQ(*primary.userInfo().find(JXIsPrimaryKey), Value(true));

  // Plain errors read the same through both views.
  const JXError plain("P", 3, qb::plist::Dictionary{{"k", "v"}});
  EXPECT_EQ(plain.objectUserInfo(), (ObjectDictionary{{"k", "v"}}));
  // // Feeding the object view back in must give an equal error, so the choice of constructor
  // leaves no trace.
  EXPECT_EQ(JXError::withObjectUserInfo("P", 3, plain.objectUserInfo()), plain);
}

TEST(ArchiveObjects, ClassesAndIdentity) {
  // // Integer, real and boolean share one class, although equality keeps them apart.
  for (const Object& number : {Object(1), Object(2.5), Object(false)}) {
    EXPECT_TRUE(number.isKindOf(ObjectClass::number()));
    EXPECT_EQ(number.className(), "number");
  }
  EXPECT_FALSE(Object("1").isKindOf(ObjectClass::number()));
  // Opaque objects are equal only to themselves (and their copies), whatever they say.
  const Object trust = Object::opaque("HXTrust", "<trust>");
  const Object copy = trust;
  EXPECT_EQ(trust, copy);
  EXPECT_FALSE(trust == Object::opaque("HXTrust", "<trust>"));
  EXPECT_EQ(trust.className(), "HXTrust");
  EXPECT_FALSE(trust.toPlist());
  // // A null as a dictionary value has no property-list form, so the conversion of the whole
  // dictionary gives nothing.
  EXPECT_FALSE(Object(ObjectDictionary{{"n", Object()}}).toPlist());
  EXPECT_EQ(Object(ObjectDictionary{{"n", 1}}).toPlist(), Value(qb::plist::Dictionary{{"n", 1}}));
}

// Members are found by hash: whatever equality says is one member must hash alike, and what it
// keeps apart must stay apart.
TEST(ArchiveObjects, SetMembershipFollowsEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // // Made once for the table: a copy keeps its identity, whereas a second call to opaque() makes
  // a different object.
  const Object trust = Object::opaque("HXTrust", "<trust>");
  const struct {
    const char* name;
    Object first;
    Object second;
    // bool same;
    bool same;
  } cases[] = {
      {"dictionaries in another order", Object(ObjectDictionary{{"a", 1}, {"b", 2}}),
       Object(ObjectDictionary{{"b", 2}, {"a", 1}}), true},
      {"sets in another order", Object(ObjectSet{Object(1), Object("x")}),
       Object(ObjectSet{Object("x"), Object(1)}), true},
      {"a small unsigned and the same signed", Object(qb::plist::Integer::fromUnsigned(5)),
       Object(5), true},
      {"two NaNs of other payloads", Object(nan), Object(-std::nan("7")), true},
      {"coded objects with fields in another order",
       Object(CodedObject{nullptr, ObjectDictionary{{"n", 1}, {"s", "t"}}}),
       Object(CodedObject{nullptr, ObjectDictionary{{"s", "t"}, {"n", 1}}}), true},
      {"an opaque object and its copy", trust, Object(trust), true},
      {"zero and minus zero", Object(0.0), Object(-0.0), false},
      {"an integer and a real", Object(1), Object(1.0), false},
      {"an integer and a boolean", Object(1), Object(true), false},
      {"a string and a URL", Object("u"), Object(Url{"u"}), false},
      {"arrays in another order", Object(ObjectArray{Object(1), Object(2)}),
       Object(ObjectArray{Object(2), Object(1)}), false},
      {"opaque objects that say the same", trust, Object::opaque("HXTrust", "<trust>"), false},
      {"errors of another code", Object(JXError("D", 1)), Object(JXError("D", 2)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.first == c.second, c.same);
    // // Checked in one direction only: unequal objects may share a hash, and equality then tells
    // them apart.
    if (c.same) {
      EXPECT_EQ(c.first.hash(), c.second.hash());
    }
    ObjectSet set{c.first};
    // // insert() reports whether the member was new, so an equal second object gives false.
    EXPECT_EQ(set.insert(c.second), !c.same);
    // // True in both cases: the set holds either an equal first member or the second one just
    // inserted.
    EXPECT_EQ(set.contains(c.second), true);
  }
  // Equality of sets ignores the order, at any size.
  ObjectSet forward;
  ObjectSet backward;
  for (int i = 0; i < 5000; ++i) {
    forward.insert(Object(i));
    // // Counts down from 4999 to 0: the same members as `forward`, inserted in reverse.
    backward.insert(Object(4999 - i));
  }
  EXPECT_TRUE(forward == backward);
  // // Each set gains one member the other lacks. Both now hold 5001, so a comparison of sizes
  // alone would call them equal.
  backward.insert(Object(-1));
  forward.insert(Object(5000));
  EXPECT_FALSE(forward == backward);
}

// Large property-list trees convert both ways with every key, in order.
TEST(ArchiveObjects, LargeDictionariesConvertInOrder) {
  qb::plist::Dictionary dictionary;
  // // Keys run down while values run up: "key-4999" comes first with 0 and "key-0" last with
  // 4999. Neither sorting nor reversing would keep this order.
  for (int i = 0; i < 5000; ++i) dictionary.set("key-" + std::to_string(4999 - i), i);
  const Value value(dictionary);
  const Object object = Object::fromPlist(value);
  ASSERT_EQ(object.asDictionary()->size(), 5000u);
  EXPECT_EQ(object.asDictionary()->begin()->key, "key-4999");
  EXPECT_EQ(*object.asDictionary()->find("key-0"), Object(4999));
  EXPECT_EQ(object.toPlist(), value);
}

}  // namespace
