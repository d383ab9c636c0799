/*
 * Checks a splicer that joins encoded property lists into one document, a dictionary whose single
 * key holds the array of records, and a lookup of numbers inside encoded bytes. Records are
 * encoded with writeBinary and appended either as they are or with one key set to another encoded
 * value. The finished document is read back and compared with the same change made on decoded
 * values. A refused record must leave the splicer as it was.
 */
#include "platform/plist/BinarySplice.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <iterator>
#include <string>
#include <vector>

#include "BinaryBuilder.h"

namespace qb::plist {
namespace {

using qb::testing::BinaryBuilder;
using qb::testing::Bytes;

Bytes binary(const Value& value) {
  auto bytes = writeBinary(value);
  EXPECT_TRUE(bytes);
  return *bytes;
}

// No owner is handed to readBinary, so the returned value does not depend on the local document.
Value readBack(std::vector<std::uint8_t> document) {
  auto value = readBinary(document);
  EXPECT_TRUE(value) << (value ? "" : value.error().description());
  return value ? *value : Value();
}

// Records of every kind the writer makes: nested containers, sizes that need a size integer,
// shared strings, text that is not ASCII, dates, data, reals, wide integers, and one of more
// objects than a two-byte reference reaches.
std::vector<Value> records() {
  Array many;
  for (int i = 0; i < 70000; ++i) many.emplace_back(i);
  Array twenty;
  // Twenty places hold three distinct strings, which gives the writer equal strings to share;
  // twenty items are also more than the 14 a marker can count by itself.
  for (int i = 0; i < 20; ++i) twenty.emplace_back("item " + std::to_string(i % 3));
  return {
      Value(Dictionary{}),
      Value(Dictionary{
          {"PayloadIdentifier", "org.example.a"},
          {"PayloadDisplayName", "Büro ✓"},
          {"installationDate", Date{700000000.5}},
          {"data", Data(std::vector<std::uint8_t>{0, 1, 2, 255})},
          {"real", 2.5},
          {"big", std::int64_t{-1} << 40},
          {"list", twenty},
          {"internalData", Dictionary{{"_installPending", 1}}},
          {"nested", Dictionary{{"a", Array{Value(Dictionary{{"b", true}}), Value()}}}}}),
      Value(Dictionary{{"many", many}}),
      Value(Array{1, "two", 3.0}),
      Value("just a string"),
  };
}

TEST(BinarySplice, RecordsReadBackAsTheyWereWithOrWithoutAReplacedValue) {
  const Dictionary userData{{"ProfileAccounts", Array{"x"}}, {"done", true}};
  const Bytes userBytes = binary(Value(userData));
  BinaryArraySplicer splicer("profilesarray");
  Array expected;
  for (const Value& record : records()) {
    ASSERT_TRUE(splicer.append(binary(record)));
    expected.push_back(record);
    if (const Dictionary* dictionary = record.asDictionary()) {
      // In its place when the key is there, else last.
      ASSERT_TRUE(splicer.append(binary(record), "internalData", userBytes));
      Dictionary replaced = *dictionary;
      replaced.set("internalData", userData);
      expected.emplace_back(std::move(replaced));
    } else {
      // An array or a string has no key to replace, so the append is refused; the count below
      // confirms that it added nothing.
      EXPECT_FALSE(splicer.append(binary(record), "internalData", userBytes));
    }
  }
  // Three dictionaries go in twice and the two other records once, 8 in all.
  EXPECT_EQ(splicer.count(), expected.size());
  const Value document = readBack(splicer.finish());
  EXPECT_EQ(document, Value(Dictionary{{"profilesarray", expected}}));
  // Key order as a decoded record would have it.
  const Dictionary& second =
      *document.asDictionary()->getArray("profilesarray")->at(2).asDictionary();
  // Index 2 is the second record unchanged, because the empty dictionary took 0 and 1. Its last
  // two entries are internalData and nested, so two steps back from the end is internalData.
  EXPECT_EQ(std::prev(second.end(), 2)->key, "internalData");

  BinaryArraySplicer empty("profilesarray");
  EXPECT_EQ(readBack(empty.finish()), Value(Dictionary{{"profilesarray", Array{}}}));
}

TEST(BinarySplice, RecordsTheReaderWouldRefuseAreRefusedAndAddNothing) {
  const Bytes good = binary(Value(Dictionary{{"k", 1}}));
  Bytes truncated = good;
  // The cut removes the end of the trailer.
  truncated.resize(truncated.size() - 3);
  // The date case holds the bits 7FF0 0000 0000 0000, which is positive infinity.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"not a property list", {'x', 'y', 'z'}},
      {"truncated", truncated},
      // [0] = an array holding itself
      {"a cycle", BinaryBuilder({{0xA1, 0x00}}).build()},
      {"a set", BinaryBuilder({{0xC1, 0x01}, {0x10, 0x01}}).build()},
      {"a reference out of range", BinaryBuilder({{0xA1, 0x05}}).build()},
      {"a key that is no string", BinaryBuilder({{0xD1, 0x01, 0x01}, {0x10, 0x01}}).build()},
      {"an ASCII string with a high byte", qb::testing::singleObject({0x51, 0xC3})},
      {"an unpaired surrogate", qb::testing::singleObject({0x61, 0xD8, 0x00})},
      {"a date beyond the year 9999",
       qb::testing::singleObject({0x33, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0})},
  };
  // One splicer goes through all the cases, so anything a refused append left behind would show in
  // the count or in the final document.
  BinaryArraySplicer splicer("records");
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(splicer.append(bytes));
    // The bad bytes are tried as the replacement value too, so both inputs have to be checked
    // before anything is added.
    EXPECT_FALSE(splicer.append(good, "internalData", bytes));
  }
  EXPECT_EQ(splicer.count(), 0u);
  ASSERT_TRUE(splicer.append(good));
  EXPECT_EQ(readBack(splicer.finish()),
            Value(Dictionary{{"records", Array{Dictionary{{"k", 1}}}}}));
}

TEST(BinarySplice, NumbersAreFoundAlongAPathOfKeys) {
  const Bytes bytes = binary(Value(
      Dictionary{{"internalData", Dictionary{{"_installPending", 1}, {"real", 0.5}, {"text", "1"}}},
                 {"top", -7}}));
  const std::string_view pending[] = {"internalData", "_installPending"};
  const std::string_view real[] = {"internalData", "real"};
  const std::string_view text[] = {"internalData", "text"};
  const std::string_view missing[] = {"internalData", "none"};
  const std::string_view top[] = {"top"};
  // The path goes on below -7, a number that has no keys.
  const std::string_view throughNumber[] = {"top", "x"};
  // Integers come back as floating-point numbers: the stored 1 compares equal to 1.0.
  EXPECT_EQ(binaryNumberAt(bytes, pending), 1.0);
  EXPECT_EQ(binaryNumberAt(bytes, real), 0.5);
  EXPECT_EQ(binaryNumberAt(bytes, top), -7.0);
  // A string is not parsed, even when it reads "1". It gives the same empty result as a missing
  // key or bytes that are no property list.
  EXPECT_EQ(binaryNumberAt(bytes, text), std::nullopt);
  EXPECT_EQ(binaryNumberAt(bytes, missing), std::nullopt);
  EXPECT_EQ(binaryNumberAt(bytes, throughNumber), std::nullopt);
  EXPECT_EQ(binaryNumberAt(Bytes{'n', 'o'}, top), std::nullopt);
}

}  // namespace
}  // namespace qb::plist
