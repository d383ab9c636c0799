/*
 * Covers small helpers over property list values: reading booleans leniently, comparing with null,
 * typed lookup, searching collections, splitting paths and formatting UUIDs. Most tests walk a
 * table of named cases, where the trace tells which row failed. Helpers that return pointers are
 * checked by address, because they must hand out the element inside the container and not a copy.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/log/SystemLog.h"

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Integer;
using ZEVExtensions::ValueClass;

struct BoolCase {
  const char* name;
  PlistValue value;
  bool expected;  // with either default: the value decides
};

// Numbers are true when they are not zero, so 0.5 counts and -0.0 does not. For strings, the rows
// fit a scan that skips blanks, one sign and leading zeros, then looks at a single character: y, t
// or a digit from 1 to 9 in either case means true. "00y" therefore is true, while "0x1" stops at
// the x, "+-1" at the second sign and "0.5" at the point.
TEST(GetBoolFromNumber, ReadsBooleansNumbersAndStrings) {
  const BoolCase cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"zero", 0, false},
      {"one", 1, true},
      {"minus one", -1, true},
      {"above INT64_MAX", Integer::fromUnsigned(std::numeric_limits<std::uint64_t>::max()), true},
      {"real zero", 0.0, false},
      {"negative real zero", -0.0, false},
      {"half", 0.5, true},
      {"yes", "yes", true},
      {"YES", "YES", true},
      {"true string", "true", true},
      {"T", "T", true},
      {"two blanks then +1", "  +1", true},
      {"tab newline 9", "\t\n9", true},
      {"minus one string", "-1", true},
      {"leading zeros", "007", true},
      {"zeros then y", "00y", true},
      {"zero string", "0", false},
      {"only zeros", "000", false},
      {"no", "no", false},
      {"false string", "false", false},
      {"empty", "", false},
      {"blanks", "   ", false},
      {"hex", "0x1", false},
      {"two signs", "+-1", false},
      {"fraction", "0.5", false},
      {"sign only", "+", false},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both defaults are tried because a result that merely echoed the default would pass with one
    // of them.
    EXPECT_EQ(GetBoolFromNumber(&c.value, false), c.expected);
    EXPECT_EQ(GetBoolFromNumber(&c.value, true), c.expected);
  }
}

TEST(GetBoolFromNumber, OtherKindsAndNullGiveTheDefault) {
  // The data holds the byte "1", which would be true as a string, and one array contains true:
  // neither is looked into. The last entry is a value that holds nothing.
  const PlistValue others[] = {
      Array{}, Array{true},       Dictionary{}, Data(std::string_view("1")),
      Date{1}, qb::plist::Uid{1}, PlistValue()};
  for (const PlistValue& value : others) {
    SCOPED_TRACE(std::string(qb::plist::kindName(value.kind())));
    EXPECT_FALSE(GetBoolFromNumber(&value, false));
    EXPECT_TRUE(GetBoolFromNumber(&value, true));
  }
  EXPECT_FALSE(GetBoolFromNumber(nullptr, false));
  EXPECT_TRUE(GetBoolFromNumber(nullptr, true));
}

TEST(BoolForKey, ReadsLikeGetBoolFromNumberWithTheDefaultForAbsentKeys) {
  const Dictionary d{{"on", "Yes"}, {"off", 0}, {"list", Array{}}};
  EXPECT_TRUE(ZEVExtensions::boolForKey(d, "on"));
  // The stored 0 must win over a default of true; the default is for absent keys and for kinds
  // without a boolean reading, such as the list below.
  EXPECT_FALSE(ZEVExtensions::boolForKey(d, "off", true));
  EXPECT_TRUE(ZEVExtensions::boolForKey(d, "list", true));
  EXPECT_TRUE(ZEVExtensions::boolForKey(d, "absent", true));
  EXPECT_FALSE(ZEVExtensions::boolForKey(d, "absent"));
}

TEST(NullTolerantEquality, BothNullIsEqualOneNullIsNot) {
  const PlistValue empty("");
  const PlistValue a("a");
  // A second object with the same text as a, so that equality by address alone would fail.
  const PlistValue a2("a");
  const PlistValue b("b");
  const PlistValue one(1);
  const PlistValue oneString("1");
  // A value that holds nothing is still an object, so it does not equal a null pointer.
  const PlistValue placeholder;
  const PlistValue d1(Dictionary{{"x", 1}, {"y", 2}});
  const PlistValue d2(Dictionary{{"y", 2}, {"x", 1}});
  struct Case {
    const char* name;
    const PlistValue* a;
    const PlistValue* b;
    bool equal;
  };
  const Case cases[] = {
      {"null null", nullptr, nullptr, true},
      {"null empty", nullptr, &empty, false},
      {"empty null", &empty, nullptr, false},
      {"null placeholder", nullptr, &placeholder, false},
      {"same text", &a, &a2, true},
      {"other text", &a, &b, false},
      {"string and number", &oneString, &one, false},
      {"numbers", &one, &one, true},
      {"dictionaries in another order", &d1, &d2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions must agree on every row, including the one that compares a string with a
    // number.
    EXPECT_EQ(KYUStringEqual(c.a, c.b), c.equal);
    EXPECT_EQ(KYUObjectsEqual(c.a, c.b), c.equal);
  }
}

// Number accepts integers, reals and booleans alike, while Real, Integer and Boolean are exact:
// the flag is found as Number and Boolean but not as Integer.
TEST(ObjectForKey, ReturnsTheValueOnlyWhenOfTheAskedClass) {
  const Dictionary d{{"list", Array{1}}, {"name", "n"},  {"count", 3},
                     {"ratio", 0.5},     {"flag", true}, {"when", Date{0}}};
  struct Case {
    const char* key;
    ValueClass asked;
    bool found;
  };
  const Case cases[] = {
      {"list", ValueClass::Dictionary, false}, {"list", ValueClass::Array, true},
      {"name", ValueClass::String, true},      {"name", ValueClass::Data, false},
      {"count", ValueClass::Number, true},     {"ratio", ValueClass::Number, true},
      {"flag", ValueClass::Number, true},      {"count", ValueClass::Real, false},
      {"flag", ValueClass::Integer, false},    {"flag", ValueClass::Boolean, true},
      {"when", ValueClass::Date, true},        {"when", ValueClass::Any, true},
      {"absent", ValueClass::Any, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as " + std::to_string(static_cast<int>(c.asked)));
    const PlistValue* found = ZEVExtensions::objectForKey(d, c.key, c.asked);
    EXPECT_EQ(found != nullptr, c.found);
    if (found != nullptr) {
      // The result must be the very element stored in the dictionary, so a caller may use it only
      // as long as the dictionary keeps that element.
      EXPECT_EQ(found, d.find(c.key));
    }
  }
}

TEST(ContainsString, MatchesStringElementsOnly) {
  // The number 1 stands before the string "1", so the search has to step over an element of
  // another kind instead of stopping or converting it.
  const Array array{1, "1", "b", Dictionary{}};
  EXPECT_TRUE(ZEVExtensions::containsString(array, "1"));
  EXPECT_TRUE(ZEVExtensions::containsString(array, "b"));
  EXPECT_FALSE(ZEVExtensions::containsString(array, "B"));
  // The number 2 is not turned into text for the comparison.
  EXPECT_FALSE(ZEVExtensions::containsString(Array{1, 2}, "2"));
  EXPECT_FALSE(ZEVExtensions::containsString(Array{}, ""));

  const std::set<std::string> set{"a", "b"};
  EXPECT_TRUE(ZEVExtensions::containsString(set, "b"));
  EXPECT_FALSE(ZEVExtensions::containsString(set, "c"));
  const std::unordered_set<std::string> hashed{"x"};
  EXPECT_TRUE(ZEVExtensions::containsString(hashed, "x"));
}

TEST(FirstObject, IsNullForAnEmptyArray) {
  EXPECT_EQ(ZEVExtensions::firstObject(Array{}), nullptr);
  const Array array{"first", "second"};
  // Compared by address: the pointer leads into the array and must not be used after the array is
  // gone.
  EXPECT_EQ(ZEVExtensions::firstObject(array), &array.front());
}

// Trailing slashes are ignored and repeated ones count as one, but a path of slashes alone names
// the root, so "//" gives "/" and not an empty string.
TEST(PathNames, NameIsTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Library/Preferences/a.plist", "a.plist"},
      {"/Library/Preferences/", "Preferences"},
      {"a//b//", "b"},
      {"plain", "plain"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ZEVExtensions::name(input), expected);
    // Unlike name, path returns its input untouched, doubled and trailing slashes included.
    EXPECT_EQ(ZEVExtensions::path(input), input);
  }
}

TEST(StringWithCFUUID, GivesTheCanonicalUpperCaseForm) {
  // The sixteen bytes are printed in order, two hex digits each, in groups of 4, 2, 2, 2 and 6
  // bytes.
  const qb::Uuid uuid{{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24, 0x7A,
                       0x3E, 0x6E, 0x5F}};
  EXPECT_EQ(ZEVExtensions::stringWithCFUUID(uuid), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(ZEVExtensions::stringWithCFUUID(qb::Uuid{}), "00000000-0000-0000-0000-000000000000");
  // The wrapped argument can also hold nothing or a value of another kind, which the next test
  // uses; with a UUID inside it must give the same text.
  EXPECT_EQ(ZEVExtensions::stringWithCFUUID(ZEVExtensions::UuidArgument(uuid)),
            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(StringWithCFUUID, RefusesValuesOfAnotherKindWithAMessage) {
  constexpr const char* kMessage =
      "[HXString +stringWithCFUUID:]: (NULL != cfuuid) && (VXGetTypeID(cfuuid) != "
      "VXUUIDGetTypeID())";
  qb::platform::LogCapture capture;
  EXPECT_EQ(ZEVExtensions::stringWithCFUUID(ZEVExtensions::UuidArgument()), std::nullopt);
  EXPECT_TRUE(capture.records().empty()) << "nothing is not a value of another kind";

  // The text is a well-formed UUID, yet it is refused because the kind of the value decides and
  // the string is not parsed.
  const ZEVExtensions::UuidArgument text(PlistValue("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(ZEVExtensions::stringWithCFUUID(text), std::nullopt);
  EXPECT_TRUE(capture.contains(kMessage, qb::platform::SystemLogType::Default));
  // The count also proves that the empty argument above added no record, since the same capture
  // spans both calls.
  EXPECT_EQ(capture.records().size(), 1u);
}

}  // namespace
