/*
 * // Exercises the archive format from both ends: objects go through the writer and back through
 * the reader, and hand-made forms go to the reader alone. A form is either a plain value or an
 * array whose first element is a tag such as "array" or "url", and the container is a binary
 * property list holding a version and the root form. Decoding takes a list of allowed classes,
 * which applies to nested values too, while coded objects and errors bring lists of their own for
 * their contents. The tests also hold the writer to the reader's rules, so that what cannot be
 * read back is refused when it is written.
 */
#include "foundation/archive/KeyedArchive.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <string>
#include <vector>

namespace {

using qb::archive::archivedDataWithRootObject;
using qb::archive::ClassList;
using qb::archive::CodedObject;
using qb::archive::KeyedUnarchiver;
using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::archive::ObjectSet;
using qb::archive::Url;
using qb::plist::Array;
using qb::plist::Value;

// A class of ours that codes itself, with members restricted to strings and numbers.
const ObjectClass& widgetClass() {
  // // Static because class lists and coded objects keep its address, so it has to outlive them.
  static const ObjectClass c("Widget", {&ObjectClass::string(), &ObjectClass::number()});
  return c;
}

// Every value class.
const ClassList& everyValueClass() {
  static const ClassList classes = {&ObjectClass::null(),   &ObjectClass::string(),
                                    &ObjectClass::number(), &ObjectClass::data(),
                                    &ObjectClass::date(),   &ObjectClass::url(),
                                    &ObjectClass::array(),  &ObjectClass::dictionary(),
                                    &ObjectClass::set(),    &ObjectClass::error()};
  return classes;
}

ClassList everything() {
  // // A copy, so adding Widget leaves the shared list without it; a later test relies on that.
  ClassList classes = everyValueClass();
  classes.push_back(&widgetClass());
  return classes;
}

// // Opens and decodes in one step. A failure of either comes back the same way, so a test that
// must know which one failed calls open() itself.
qb::Expected<Object, qb::archive::ArchiveError> decode(const std::vector<std::uint8_t>& bytes,
                                                       const ClassList& allowed) {
  auto unarchiver = KeyedUnarchiver::open(bytes);
  if (!unarchiver) {
    return qb::Unexpected(unarchiver.error());
  }
  return unarchiver.value().decodeRootObject(allowed);
}

// An archive whose root form is given as it is, for shapes our writer never makes.
std::vector<std::uint8_t> archiveOfForm(Value form) {
  // // Exactly these two keys make a container that opens, so any failure that follows is due to
  // the form.
  qb::plist::Dictionary container{{"QBKeyedArchive", 1}, {"root", std::move(form)}};
  return qb::plist::writeBinary(Value(std::move(container))).value();
}

// // Wraps `inner` in one-element arrays: two levels around 1 give ["array", ["array", 1]]. The
// depth test uses it on both sides of kMaxArchiveDepth: that many levels are refused, two fewer
// are accepted.
Value nested(Value inner, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) {
    inner = Value(Array{Value("array"), std::move(inner)});
  }
  return inner;
}

// // The cause is passed as its own argument and not as a user info entry, and it holds a URL so
// that nested user info is tested with a value that has no plain form.
JXError errorChain() {
  auto cause = std::make_shared<const JXError>(JXError::withObjectUserInfo(
      "Cause", -3, ObjectDictionary{{"where", Url{"file:///var/db/x"}}}));
  return JXError::withObjectUserInfo(
      "Outer", 7, ObjectDictionary{{"JXLocalizedDescription", "it broke"}, {"count", 3}}, cause);
}

TEST(KeyedArchive, EveryKindOfObjectSurvivesARoundTrip) {
  const struct {
    const char* name;
    Object object;
  } cases[] = {
      {"string", Object("text")},
      {"empty string", Object("")},
      {"integer", Object(-42)},
      {"large unsigned", Object(qb::plist::Integer::fromUnsigned(UINT64_MAX))},
      {"real", Object(0.25)},
      {"boolean", Object(true)},
      {"data", Object(qb::plist::Data(std::string_view("\0\1\2", 3)))},
      {"date", Object(qb::plist::Date{123.456})},
      {"url", Object(Url{"https://example.com/a?b"})},
      {"null", Object()},
      {"array with a null", Object(ObjectArray{Object(1), Object(), Object("x")})},
      {"set", Object(ObjectSet{Object(1), Object("1"), Object(ObjectArray{})})},
      {"dictionary in insertion order",
       Object(ObjectDictionary{{"z", 1}, {"a", Object(ObjectDictionary{{"inner", Url{"u"}}})}})},
      {"error chain", Object(errorChain())},
      {"coded object", Object(CodedObject{&widgetClass(), ObjectDictionary{{"n", 1}, {"s", "t"}}})},
      // A user's data that looks like the format itself must come back exactly as it went.
      {"keys that look like tags",
       Object(ObjectDictionary{{"QBKeyedArchive", 1},
                               {"root", "x"},
                               {"array", Object(ObjectArray{Object("dictionary")})},
                               {"object", "Widget"},
                               {"$class", "error"}})},
      {"strings that are tags", Object(ObjectArray{Object("set"), Object("url"), Object("null")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // // ASSERT, because the lines below read the value, which a failed result does not have.
    auto bytes = archivedDataWithRootObject(c.object);
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto back = decode(bytes.value(), everything());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back.value(), c.object);
    // Archiving what was read gives the same bytes again.
    auto again = archivedDataWithRootObject(back.value());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), bytes.value());
    // // Equality of dictionaries ignores order, so the order of the outermost keys is compared on
    // its own.
    if (const ObjectDictionary* original = c.object.asDictionary()) {
      std::vector<std::string> keys, backKeys;
      for (const auto& e : *original) keys.push_back(e.key);
      for (const auto& e : *back.value().asDictionary()) backKeys.push_back(e.key);
      EXPECT_EQ(backKeys, keys);
    }
  }
  // The chain of an error comes back as a chain, not as an entry.
  auto back = decode(archivedDataWithRootObject(Object(errorChain())).value(), everything());
  // // Checked before the reference below is bound to the error inside `back`.
  ASSERT_TRUE(back && back.value().asError());
  const JXError& error = *back.value().asError();
  ASSERT_NE(error.underlyingError(), nullptr);
  EXPECT_EQ(error.underlyingError()->domain(), "Cause");
  EXPECT_EQ(error.localizedDescription(), "it broke");
}

// Sizes well past the point where dictionaries and sets are indexed: order, lookups and the
// uniqueness checks must hold there as they do for a handful of entries.
TEST(KeyedArchive, ManyKeysAndManyMembers) {
  // constexpr int kCount = 20000;
  constexpr int kCount = 20000;
  ObjectDictionary dictionary;
  ObjectSet set;
  for (int i = 0; i < kCount; ++i) {
    // // Keys run down from "key-20000" with 0 to "key-1" with 19999, so insertion order differs
    // from sorted order and "key-0" does not exist.
    dictionary.set("key-" + std::to_string(kCount - i), i);
    ASSERT_TRUE(set.insert(Object(i)));
  }
  // // 10000 is already a member, so the insert reports false and the set keeps its 20000 members.
  ASSERT_FALSE(set.insert(Object(kCount / 2)));
  const Object root(ObjectDictionary{{"settings", Object(dictionary)}, {"ids", Object(set)}});
  const auto bytes = archivedDataWithRootObject(root).value();
  auto back = decode(bytes, everything());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), root);
  const ObjectDictionary& settings = *back.value().asDictionary()->find("settings")->asDictionary();
  ASSERT_EQ(settings.size(), static_cast<std::size_t>(kCount));
  int i = 0;
  for (const auto& entry : settings) {
    ASSERT_EQ(entry.key, "key-" + std::to_string(kCount - i));
    ASSERT_EQ(entry.value, Object(i));
    ++i;
  }
  EXPECT_EQ(*settings.find("key-1"), Object(kCount - 1));
  EXPECT_EQ(settings.find("key-0"), nullptr);
  const ObjectSet& ids = *back.value().asDictionary()->find("ids")->asSet();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  EXPECT_TRUE(ids.contains(Object(kCount - 1)));
  EXPECT_FALSE(ids.contains(Object(kCount)));
  // // 19999.0 is a real and the member 19999 an integer; decoding must not blur the two.
  EXPECT_FALSE(ids.contains(Object(static_cast<double>(kCount - 1))));

  // A repeat far from its first occurrence is still found.
  Array keys{"dictionary"};
  Array members{"set"};
  for (int k = 0; k < kCount; ++k) {
    // // In a dictionary form keys and values alternate after the tag; a set form lists its
    // members directly.
    keys.push_back(Value("k" + std::to_string(k)));
    keys.push_back(Value(k));
    members.push_back(Value(k));
  }
  // // The repeat comes 20000 entries after the first "k0", with the same value, so the key alone
  // must cause the refusal.
  keys.push_back(Value("k0"));
  keys.push_back(Value(0));
  members.push_back(Value(0));
  EXPECT_FALSE(decode(archiveOfForm(Value(keys)), everything()));
  EXPECT_FALSE(decode(archiveOfForm(Value(members)), everything()));
}

TEST(KeyedArchive, TheAllowListOfTheCallDecidesEveryLevel) {
  // // A dictionary holding an array holding a dictionary holding a URL: one class missing from
  // the list anywhere on that path refuses the whole archive.
  const Object profileLike(ObjectDictionary{
      {"list", Object(ObjectArray{Object(1), Object(ObjectDictionary{{"deep", Url{"u"}}})})}});
  const auto bytes = archivedDataWithRootObject(profileLike).value();
  const ClassList withoutUrl = {&ObjectClass::dictionary(), &ObjectClass::array(),
                                &ObjectClass::number()};
  ClassList withUrl = withoutUrl;
  withUrl.push_back(&ObjectClass::url());
  EXPECT_FALSE(decode(bytes, withoutUrl));  // the URL three levels down is enough
  EXPECT_TRUE(decode(bytes, withUrl));
  // // Here the dictionary itself is missing from the list, so the root is already refused.
  EXPECT_FALSE(decode(bytes, {&ObjectClass::array(), &ObjectClass::number(), &ObjectClass::url()}));

  // A class is found only in the call's list, however well known it is elsewhere.
  const auto widget =
      archivedDataWithRootObject(Object(CodedObject{&widgetClass(), ObjectDictionary{{"n", 1}}}))
          .value();
  EXPECT_FALSE(decode(widget, everyValueClass()));
  // // A second class object with the same name. The archive stores the name, and the reader looks
  // it up in the list it was given, so this one is found.
  const ObjectClass impostor("Widget", {&ObjectClass::string(), &ObjectClass::number()});
  // // The list holds no number class, yet the field 1 decodes, because fields follow the class's
  // own list.
  auto asImpostor = decode(widget, {&impostor});
  ASSERT_TRUE(asImpostor);
  // // The result points to the class from the call's list, not to the one it was written with.
  EXPECT_EQ(asImpostor.value().asCoded()->objectClass, &impostor);
  // A coded class decodes its fields with its own list, not the call's.
  const auto widgetWithUrl =
      archivedDataWithRootObject(Object(CodedObject{&impostor, ObjectDictionary{{"u", Url{"x"}}}}));
  EXPECT_FALSE(widgetWithUrl) << "the writer refuses what the class does not decode";
  // // The call allows dictionaries and URLs, but Widget's own list has strings and numbers, so
  // the URL in its field is refused.
  EXPECT_FALSE(
      decode(archiveOfForm(Value(Array{"object", "Widget",
                                       Value(Array{"dictionary", "u", Value(Array{"url", "x"})})})),
             everything()));

  // An error decodes its user info with the archive classes of errors, whatever else is allowed.
  const auto errorWithSet = archiveOfForm(
      Value(Array{"error", "D", 1, Value(Array{"dictionary", "s", Value(Array{"set", 1})})}));
  // // everything() allows sets, and still the set inside the error is refused.
  EXPECT_FALSE(decode(errorWithSet, everything()));
  const auto plainError = archiveOfForm(Value(Array{"error", "D", 1, Value(Array{"dictionary"})}));
  // // The user info is written as a dictionary form, but it belongs to the error, so the call
  // need not allow dictionaries.
  EXPECT_TRUE(decode(plainError, {&ObjectClass::error()}));
  EXPECT_FALSE(decode(plainError, {&ObjectClass::dictionary()}));
}

// // Each row breaks one rule of the forms: a known tag, the right number and type of elements,
// unique keys and members, a known class, and a limited depth. Allowing all classes makes sure
// that the form and not the list is refused, except for "Gadget", which no list here knows.
TEST(KeyedArchive, BadFormsGiveNoObject) {
  const std::string longTag(10 * 1024, 'a');
  const struct {
    const char* name;
    // // Wrapped as it is by archiveOfForm(). In the row with the NUL, the explicit length 6 keeps
    // the zero byte, so a comparison that stopped there would take the tag for "array".
    Value form;
  } cases[] = {
      {"unknown tag", Value(Array{"widget"})},
      {"tag with a NUL", Value(Array{Value(std::string_view("array\0", 6))})},
      {"10 KB tag", Value(Array{Value(longTag)})},
      {"empty array", Value(Array{})},
      {"tag that is not a string", Value(Array{1, 2})},
      {"bare dictionary", Value(qb::plist::Dictionary{{"a", 1}})},
      {"UID", Value(qb::plist::Uid{1})},
      {"dictionary with a key and no value", Value(Array{"dictionary", "a"})},
      {"dictionary key not a string", Value(Array{"dictionary", 1, 2})},
      {"dictionary with a repeated key", Value(Array{"dictionary", "a", 1, "a", 2})},
      {"set with a repeated member", Value(Array{"set", 1, 1})},
      {"set with members equal but for the order of a dictionary",
       Value(Array{"set", Value(Array{"dictionary", "a", 1, "b", 2}),
                   Value(Array{"dictionary", "b", 2, "a", 1})})},
      {"url without text", Value(Array{"url"})},
      {"url of a number", Value(Array{"url", 3})},
      {"null with a body", Value(Array{"null", 1})},
      {"error without user info", Value(Array{"error", "D", 1})},
      {"error with an unsigned code",
       Value(Array{"error", "D", Value(qb::plist::Integer::fromUnsigned(UINT64_MAX)),
                   Value(Array{"dictionary"})})},
      {"error whose user info is an array", Value(Array{"error", "D", 1, Value(Array{"array"})})},
      {"object of an unknown class", Value(Array{"object", "Gadget", Value(Array{"dictionary"})})},
      {"object without fields", Value(Array{"object", "Widget"})},
      {"dictionary tag over a bare dictionary",
       Value(Array{"object", "Widget", Value(qb::plist::Dictionary{})})},
      {"too deep", nested(Value(1), qb::archive::kMaxArchiveDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode(archiveOfForm(c.form), everything());
    // // Must end the test on success, since a successful result has no error to read below.
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
  }
  // Just inside the limit is fine.
  EXPECT_TRUE(
      decode(archiveOfForm(nested(Value(1), qb::archive::kMaxArchiveDepth - 2)), everything()));
}

TEST(KeyedArchive, OnlyOurContainerOpens) {
  using qb::plist::Dictionary;
  // // Rows that differ from a valid container in one point: the encoding, the version's presence,
  // value or type, the number of keys, or the type of the top level. The first two are no property
  // list at all.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"not a property list", {'h', 'e', 'l', 'l', 'o'}},
      {"XML form",
       qb::plist::writeXml(Value(Dictionary{{"QBKeyedArchive", 1}, {"root", "x"}})).value()},
      {"no version", qb::plist::writeBinary(Value(Dictionary{{"root", "x"}})).value()},
      {"unknown version",
       qb::plist::writeBinary(Value(Dictionary{{"QBKeyedArchive", 2}, {"root", "x"}})).value()},
      {"version as a string",
       qb::plist::writeBinary(Value(Dictionary{{"QBKeyedArchive", "1"}, {"root", "x"}})).value()},
      {"extra key",
       qb::plist::writeBinary(Value(Dictionary{{"QBKeyedArchive", 1}, {"root", "x"}, {"more", 1}}))
           .value()},
      {"root is an array", qb::plist::writeBinary(Value(Array{"QBKeyedArchive", 1})).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // // open() alone must refuse these, before any root form is decoded.
    EXPECT_FALSE(KeyedUnarchiver::open(c.bytes));
  }
}

// // Each object here can be built in memory but has no archive that the reader would accept.
// Refusing at write time reports it where the object is still at hand.
TEST(KeyedArchive, TheWriterRefusesWhatCannotBeReadBack) {
  const struct {
    const char* name;
    Object object;
  } cases[] = {
      {"opaque object", Object::opaque("HXTrust", "<trust>")},
      {"opaque object in a dictionary",
       Object(ObjectDictionary{{"a", Object(ObjectArray{Object::opaque("HXTrust", "t")})}})},
      {"invalid UTF-8", Object(std::string("\xff\xfe"))},
      {"error holding a set",
       Object(JXError::withObjectUserInfo("D", 1, ObjectDictionary{{"s", ObjectSet{Object(1)}}}))},
      {"error holding a null",
       Object(JXError::withObjectUserInfo("D", 1, ObjectDictionary{{"n", Object()}}))},
      {"coded object holding data",
       Object(CodedObject{&widgetClass(), ObjectDictionary{{"d", qb::plist::Data()}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = archivedDataWithRootObject(c.object);
    // // As with reading, a refusal has to carry a message.
    ASSERT_FALSE(bytes);
    EXPECT_FALSE(bytes.error().message.empty());
  }
  // // Built by wrapping, like nested(), but as objects, so the depth limit is met by the writer
  // instead of the reader.
  Object deep(1);
  for (std::size_t i = 0; i < qb::archive::kMaxArchiveDepth; ++i) {
    deep = Object(ObjectArray{std::move(deep)});
  }
  EXPECT_FALSE(archivedDataWithRootObject(deep));
}

// // Damages one archive in each position, by cutting it short and by inverting a byte, and
// expects an object or an error with a message from each decode.
TEST(KeyedArchive, EveryPrefixAndFlipOfAnArchiveDecodesOrFailsCleanly) {
  // // One object that brings together an error chain, a coded object, a set and URLs, so the
  // damage reaches many kinds of form.
  const Object object(
      ObjectDictionary{{"e", Object(errorChain())},
                       {"w", Object(CodedObject{&widgetClass(), ObjectDictionary{{"n", 1}}})},
                       {"s", Object(ObjectSet{Object("a"), Object(Url{"u"})})}});
  const auto bytes = archivedDataWithRootObject(object).value();
  // // From the empty prefix up to one byte short. The full length is left out because it decodes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_FALSE(decode(prefix, everything())) << n;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::vector<std::uint8_t> flipped = bytes;
    // // Inverts all eight bits of one byte: 'a', 0x61, becomes 0x9e, which is no longer ASCII.
    flipped[i] ^= 0xff;
    auto result = decode(flipped, everything());
    // // Some flips may still give a valid archive with other contents. What the reader accepts
    // must then be something the writer accepts too.
    if (result) {
      EXPECT_TRUE(archivedDataWithRootObject(result.value())) << i;
    } else {
      EXPECT_FALSE(result.error().message.empty()) << i;
    }
  }
}

}  // namespace
