/*
 * Checks the bytes writeBinary produces, then that readBinary takes them back. Small values are
 * compared byte for byte; for larger ones the tests read the trailer to learn the object count and
 * the widths the writer chose, which reveals how it shares equal values. The round-trip tests
 * encode, decode and encode again, and the last test lists values the writer must refuse because
 * the reader would not accept them.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/plist/BinaryBuilder.h"

namespace qb::plist {
namespace {

using testing::Bytes;

Bytes written(const Value& v) {
  WriteResult w = writeBinary(v);
  EXPECT_TRUE(w.has_value()) << w.error().description();
  return w.has_value() ? *w : Bytes{};
}

struct Trailer {
  unsigned offsetWidth, refWidth;
  std::uint64_t count, top, tableOffset;
};

// Reads the last 32 bytes: the two widths at 6 and 7, then three big-endian 64-bit numbers at 8,
// 16 and 24. b must hold a whole document, since the positions count from its end.
Trailer trailerOf(const Bytes& b) {
  auto big = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
    return v;
  };
  const std::size_t t = b.size() - 32;
  return {b[t + 6], b[t + 7], big(t + 8), big(t + 16), big(t + 24)};
}

// The bytes of the only object of a one-object document.
Bytes soleObject(const Value& v) {
  const Bytes b = written(v);
  const Trailer t = trailerOf(b);
  EXPECT_EQ(t.count, 1u);
  // With a single object, the bytes between the 8-byte header and the offset table are exactly
  // that object.
  return Bytes(b.begin() + 8, b.begin() + static_cast<std::ptrdiff_t>(t.tableOffset));
}

// Wraps an empty array depth - 1 times, so 3 gives [[[]]]. This matches how the depth limit
// counts: the innermost empty array is one level.
Value nested(std::size_t depth) {
  Value v = Array{};
  for (std::size_t i = 1; i < depth; ++i) {
    Array outer;
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  return v;
}

TEST(BinaryWriter, WritesTheSmallestDocumentExactly) {
  // 42 bytes: 8 of header, the object A0, its offset 08, and a 32-byte trailer with both widths 1,
  // count 1, top object 0 and table offset 9.
  const Bytes expected = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA0, 0x08, 0, 0, 0, 0,
                          0,   0,   1,   1,   0,   0,   0,   0,   0,    0,    0, 1, 0, 0,
                          0,   0,   0,   0,   0,   0,   0,   0,   0,    0,    0, 0, 0, 9};
  EXPECT_EQ(written(Array{}), expected);
}

TEST(BinaryWriter, PicksTheSmallestEncodingOfEachScalar) {
  struct Case {
    Value value;
    Bytes object;
  };
  // Widths of 1, 2 and 4 bytes are unsigned, so -1 goes straight to 8 bytes, and 2^63 needs 16
  // because 8 bytes are signed. UID 0x10000 would fit in 3 bytes but takes 4. Text that is not
  // ASCII is counted in UTF-16 units, so the emoji has size 2.
  const Case cases[] = {
      {0, {0x10, 0x00}},
      {255, {0x10, 0xFF}},
      {256, {0x11, 0x01, 0x00}},
      {65535, {0x11, 0xFF, 0xFF}},
      {65536, {0x12, 0x00, 0x01, 0x00, 0x00}},
      {4294967295LL, {0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296LL, {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
      {INT64_MAX, {0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {-1, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Integer::fromUnsigned(1ULL << 63),
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Integer::fromUnsigned(UINT64_MAX),
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1.5, {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {Date{0.0}, {0x33, 0, 0, 0, 0, 0, 0, 0, 0}},
      {true, {0x09}},
      {false, {0x08}},
      {Uid{7}, {0x80, 0x07}},
      {Uid{0x10000}, {0x83, 0x00, 0x01, 0x00, 0x00}},
      {"abc", {0x53, 'a', 'b', 'c'}},
      {"\xC3\xA9", {0x61, 0x00, 0xE9}},
      {"\xF0\x9F\x98\x80", {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
      {Data(std::string_view("\x01\x02")), {0x42, 0x01, 0x02}},
      {std::string(15, 'z'),
       [] {
         // A nibble of 15 announces a size integer, so 15 characters already need one: 5F, then 10
         // 0F, then the text.
         Bytes b{0x5F, 0x10, 15};
         b.insert(b.end(), 15, 'z');
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.object));
    EXPECT_EQ(soleObject(c.value), c.object);
  }
}

TEST(BinaryWriter, WidensReferencesAndOffsetsOnlyWhenNeeded) {
  Array small(254);
  for (int i = 0; i < 254; ++i)
    small[static_cast<std::size_t>(i)] = Value(i + 1000);  // 255 objects
  const Trailer t1 = trailerOf(written(small));
  EXPECT_EQ(t1.refWidth, 1u);
  // Marker, two-byte size integer and 254 references make 257 bytes, so the next object starts at
  // 265.
  EXPECT_EQ(t1.offsetWidth, 2u);  // the array alone runs past offset 255

  small.resize(255);  // 256 objects: the last one, null, is number 255
  EXPECT_EQ(trailerOf(written(small)).refWidth, 1u);
  small.resize(256);
  // 5001 differs from the other values, so it becomes object 256, the first index that one byte
  // cannot hold.
  small.back() = Value(5001);
  EXPECT_EQ(trailerOf(written(small)).refWidth, 2u);

  const Trailer tiny = trailerOf(written(Array{1, 2, 3}));
  // The array and three integers start at 8, 12, 14 and 16, so one byte per offset is enough.
  EXPECT_EQ(tiny.offsetWidth, 1u);
  EXPECT_EQ(tiny.top, 0u);
}

TEST(BinaryWriter, SharesEqualScalarsAndStrings) {
  // Keys and values share one pool: "same" is a value twice and a key once, yet is stored once.
  // The integer 7 and the real 7.0 stay apart because their types differ.
  const Dictionary d{{"a", "same"}, {"b", "same"}, {"same", 7}, {"c", Array{7, 7.0, 7, "a"}}};
  // dictionary, "a", "same", "b", 7, "c", array, 7.0
  EXPECT_EQ(trailerOf(written(d)).count, 8u);
}

TEST(BinaryWriter, LongStringsAreStoredAgainAfterSixteenReferences) {
  const std::string longText(100, 'q');
  Array items(40, Value(longText));
  items.push_back("short");
  items.push_back("short");
  const Bytes b = written(items);
  // array + 3 copies of the long string (16 + 16 + 8 references) + 1 of the short one
  EXPECT_EQ(trailerOf(b).count, 5u);
  // ... so that our own output reads back within the reader's budget.
  const ReadResult r = readBinary(b);
  ASSERT_TRUE(r.has_value()) << r.error().description();
  EXPECT_EQ(*r, Value(items));

  // At 16 references per copy, 5000 items need 313 copies, and the result must still read back
  // under the default limits.
  Array many(5000, Value(longText));
  const ReadResult big = readBinary(written(many));
  ASSERT_TRUE(big.has_value()) << big.error().description();
}

TEST(BinaryWriter, TrickyValuesRoundTrip) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last two dates are the edges of the accepted range: a quarter of a second before the year
  // 10000, and the first second of the year 1.
  const Value cases[] = {
      Array{INT64_MIN, -1, 0, 1, 255, 256, INT64_MAX, Integer::fromUnsigned(1ULL << 63),
            Integer::fromUnsigned(UINT64_MAX)},
      Array{-0.0, 0.0, nan, inf, -inf, 5e-324, std::numeric_limits<double>::max(), 0.1},
      // 1600-01-01 and 1869-01-03 (before 1932), 2100 and 9999-12-31 (after 2069), with fractions
      Array{Date{-12622780800.0}, Date{-4165516800.25}, Date{-0.25}, Date{3124137600.5},
            Date{252423993599.75}, Date{-63113904000.0}},
      Array{"", "\xF0\x9F\x98\x80 beyond the BMP", std::string("nul\0inside", 10), "caf\xC3\xA9"},
      Array{Data(), Data(std::string_view("\x00\xFF", 2)), Uid{0}, Uid{UINT64_MAX}},
      Array{Array{}, Dictionary{}, Array{Value(), Value(), 1}, Value()},
      Dictionary{{"", "empty key"}, {"\xC3\xA9t\xC3\xA9", Dictionary{{"x", Array{}}}}},
      Value(),
      nested(kMaxDepth),
  };
  for (const Value& v : cases) {
    const Bytes b = written(v);
    const ReadResult r = readBinary(b);
    ASSERT_TRUE(r.has_value()) << r.error().description();
    // One of the arrays holds a NaN, so this needs Value equality to take NaN as equal to itself.
    EXPECT_EQ(*r, v);
    // Comparing bytes also catches a lost sign of zero, which a numeric comparison would overlook.
    EXPECT_EQ(written(*r), b);  // and the same bytes again
  }
}

TEST(BinaryWriter, RefusesWhatNoReaderWouldTakeBack) {
  struct Case {
    const char* name;
    Value value;
    const char* message;
  };
  // C0 AF is an overlong form of '/', and ED A0 80 encodes the surrogate D800; UTF-8 allows
  // neither. 252423993600 is the first second of the year 10000.
  const Case cases[] = {
      {"invalid UTF-8 value", Array{"ok", "bad \xFF"}, "UTF-8"},
      {"invalid UTF-8 key", Dictionary{{"\xC0\xAF", 1}}, "UTF-8"},
      {"encoded surrogate", "\xED\xA0\x80", "UTF-8"},
      {"NaN date", Date{std::nan("")}, "date"},
      {"date after 9999", Date{252423993600.0}, "date"},
      {"nesting past the bound", nested(kMaxDepth + 1), "nesting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteResult w = writeBinary(c.value);
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().message.find(c.message), std::string::npos) << w.error().message;
  }
}

}  // namespace
}  // namespace qb::plist
