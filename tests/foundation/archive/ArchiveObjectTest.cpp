#include <quorbis/foundation/ArchiveObject.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::archive::Url;
using qb::plist::Value;

std::vector<std::string> keysOf(const ObjectDictionary& d) {
  std::vector<std::string> keys;
  for (const auto& entry : d) keys.push_back(entry.key);
  return keys;
}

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
  ASSERT_NE(error.underlyingError(), nullptr);
  EXPECT_EQ(*error.underlyingError(), cause);
  EXPECT_EQ(
      keysOf(error.objectUserInfo()),
      (std::vector<std::string>{"b", "where", "nothing", "a", std::string(JXUnderlyingErrorKey)}));

  // The object entries take part in equality and survive the copy as primary error.
  EXPECT_FALSE(error == JXError::withObjectUserInfo("D", 1, ObjectDictionary{{"b", 1}}));
  const JXError primary = error.JXCopyAsPrimaryError();
  EXPECT_EQ(*primary.objectUserInfo().find("where"), Object(Url{"file:///x"}));
  EXPECT_EQ(*primary.objectUserInfo().find(JXIsPrimaryKey), Object(true));
  EXPECT_EQ(*primary.userInfo().find(JXIsPrimaryKey), Value(true));

  // Plain errors read the same through both views.
  const JXError plain("P", 3, qb::plist::Dictionary{{"k", "v"}});
  EXPECT_EQ(plain.objectUserInfo(), (ObjectDictionary{{"k", "v"}}));
  EXPECT_EQ(JXError::withObjectUserInfo("P", 3, plain.objectUserInfo()), plain);
}

TEST(ArchiveObjects, ClassesAndIdentity) {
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
  EXPECT_FALSE(Object(ObjectDictionary{{"n", Object()}}).toPlist());
  EXPECT_EQ(Object(ObjectDictionary{{"n", 1}}).toPlist(), Value(qb::plist::Dictionary{{"n", 1}}));
}

}  // namespace
