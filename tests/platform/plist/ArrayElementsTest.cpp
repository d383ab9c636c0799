/*
 * Compares visitBinaryArrayElements(), which hands over the elements of one array one at a time,
 * with readBinary(), which builds the whole document. The binary documents here have to give the
 * same elements, or be refused, in both. Well-formed input comes from the writers, while repeated
 * keys, cycles and refused objects are put together from bytes with BinaryBuilder. Elements can
 * reach the callback before a failure is found, so the result has to be checked as well.
 */
#include "platform/plist/ArrayElements.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <string>
#include <vector>

#include "BinaryBuilder.h"

namespace qb::plist {
namespace {

using qb::testing::BinaryBuilder;
using qb::testing::Bytes;

// In the binary format 0x10 marks a one-byte integer and 0x51 an ASCII string of one character.
Bytes integer(std::uint8_t value) { return {0x10, value}; }
Bytes key(char name) { return {0x51, static_cast<std::uint8_t>(name)}; }

struct Outcome {
  bool failed = false;
  ArrayVisit found = ArrayVisit::NotFound;
  std::vector<Value> elements;
};

Outcome visit(const Bytes& document, std::string_view name) {
  Outcome outcome;
  const auto read = visitBinaryArrayElements(
      document, name, [&](Value& element) { outcome.elements.push_back(std::move(element)); });
  outcome.failed = !read;
  // After a failure, found keeps its NotFound default, so failed has to be looked at first.
  if (read) outcome.found = *read;
  return outcome;
}

std::vector<Value> ints(std::initializer_list<int> values) {
  std::vector<Value> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST(ArrayElements, HandsOverWhatTheWholeReadHoldsUnderTheKey) {
  const Value document(Dictionary{{"other", Dictionary{{"a", 1}}},
                                  {"records", Array{Value(1), Value("two"), Value(Array{})}},
                                  {"last", "x"}});
  const Bytes bytes = *writeBinary(document);
  const Outcome read = visit(bytes, "records");
  ASSERT_FALSE(read.failed);
  EXPECT_EQ(read.found, ArrayVisit::Visited);
  EXPECT_EQ(read.elements, *document.asDictionary()->getArray("records"));
}

TEST(ArrayElements, TellsWhenTheDocumentHoldsNoSuchArray) {
  const struct {
    const char* what;
    Bytes bytes;
  } kCases[] = {
      {"the key is absent", *writeBinary(Value(Dictionary{{"other", Array{}}}))},
      {"its value is no array", *writeBinary(Value(Dictionary{{"records", "text"}}))},
      {"the top is no dictionary", *writeBinary(Value(Array{Value(1)}))},
      {"the form is XML", *writeXml(Value(Dictionary{{"records", Array{Value(1)}}}))},
  };
  for (const auto& c : kCases) {
    // A missing array is an ordinary result and not a failure, even for XML, which the binary
    // reader does not take.
    const Outcome read = visit(c.bytes, "records");
    EXPECT_FALSE(read.failed) << c.what;
    EXPECT_EQ(read.found, ArrayVisit::NotFound) << c.what;
    EXPECT_TRUE(read.elements.empty()) << c.what;
  }
}

TEST(ArrayElements, ReadsAsTheWholeReadDoes) {
  // {"k": [1], "k": [2, 3]}: the last value of a repeated key counts.
  const Bytes repeated =
      BinaryBuilder{{{0xD2, 1, 1, 2, 3}, key('k'), {0xA1, 4}, {0xA2, 5, 6}, integer(1),
                     integer(2), integer(3)}}
          .build();
  // Object 0, 0xD2, is a dictionary of two pairs: key references 1 and 1, then value references 2
  // and 3. Objects count from 0 in the order given, so both keys are k, object 2 is [1] through
  // reference 4, and object 3 is [2, 3] through references 5 and 6.
  Outcome read = visit(repeated, "k");
  ASSERT_FALSE(read.failed);
  EXPECT_EQ(read.elements, ints({2, 3}));
  EXPECT_EQ(read.elements, *readBinary(repeated)->asDictionary()->getArray("k"));

  // {"k": [1, <set>, 3]}: the element the whole read refuses ends the reading there.
  const Bytes refused =
      BinaryBuilder{{{0xD1, 1, 2}, key('k'), {0xA3, 3, 4, 5}, integer(1), {0xC0}, integer(3)}}
          .build();
  ASSERT_FALSE(readBinary(refused));
  read = visit(refused, "k");
  EXPECT_TRUE(read.failed);
  // The 1 was handed over before the set, 0xC0, was reached; the 3 after it is not.
  EXPECT_EQ(read.elements, ints({1}));

  // {"k": [1, <the array itself>]}: a cycle, as for the whole read.
  const Bytes cycle = BinaryBuilder{{{0xD1, 1, 2}, key('k'), {0xA2, 3, 2}, integer(1)}}.build();
  // The array is object 2, and its second reference is 2 again.
  ASSERT_FALSE(readBinary(cycle));
  read = visit(cycle, "k");
  EXPECT_TRUE(read.failed);

  // A value of another key that the whole read refuses fails the reading too.
  const Bytes brokenNeighbour =
      BinaryBuilder{{{0xD2, 1, 2, 3, 4}, key('k'), key('j'), {0xA1, 5}, {0xC0}, integer(1)}}
          .build();
  // k holds a good [1] and the set lies under j, so a reader that stopped once it had k would miss
  // the failure.
  ASSERT_FALSE(readBinary(brokenNeighbour));
  EXPECT_TRUE(visit(brokenNeighbour, "k").failed);
}

}  // namespace
}  // namespace qb::plist
