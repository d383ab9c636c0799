/*
 * Feeds hand-built binary property lists to readBinary and checks the outcome: a value, or an
 * error with its message and byte offset. The documents come from BinaryBuilder, which takes
 * objects as raw bytes and lets a test set widths and trailer fields, so malformed input is as
 * easy to make as valid input. Objects refer to each other by their index in the builder's list,
 * with the top object at index 0 unless a case changes it. Beyond malformed input, the tests cover
 * number widths, repeated keys, the depth limit, the budget for shared objects and the ownership
 * of data bytes.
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

using testing::BinaryBuilder;
using testing::Bytes;
using testing::singleObject;

// Lets a case spell a 16-byte integer as marker, high half and low half; the parts are joined in
// order.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes a marker and the eight bytes of v, for 8-byte reals (0x23) and dates (0x33).
Bytes real8(std::uint8_t marker, double v) {
  std::uint64_t bits;
  // Copying the bits instead of converting the number keeps the sign of -0.0 and the patterns of
  // NaN and infinity.
  std::memcpy(&bits, &v, 8);
  Bytes out{marker};
  BinaryBuilder::putBig(out, bits, 8);
  return out;
}

// A chain of `depth` arrays, each holding the next; the last one is empty.
Bytes nestedArrays(std::size_t depth) {
  BinaryBuilder b;
  b.offsetWidth = 4;
  b.refWidth = 2;
  // Array i refers to object i + 1, so depth 3 gives A1 0001, A1 0002, A0. Comparing i + 1 with
  // depth keeps a depth of 0 from wrapping; it still yields the one empty array.
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    Bytes array{0xA1};
    BinaryBuilder::putBig(array, i + 1, 2);
    b.objects.push_back(array);
  }
  b.objects.push_back({0xA0});
  return b.build();
}

// One malformed document and the words its rejection must contain; name labels the case in the
// test output.
struct RejectCase {
  const char* name;
  Bytes bytes;
  const char* message;  // a part of the error message
};

// Each expected message tells which check has to fire, so a reader that refuses a document for
// some other reason fails the test.
std::vector<RejectCase> rejectCases() {
  const Bytes str = {0x51, 'a'};
  const Bytes one = {0x10, 0x01};
  // Starts from a valid one-object document, lets change overwrite a builder field, then builds.
  // Each call has its own builder, so no case affects another. The header takes bytes 0 to 7 and
  // the integer bytes 8 and 9, so an object offset of 3 lands in the header and 10 in the offset
  // table.
  auto withTrailer = [](auto change) {
    BinaryBuilder b{{{0x10, 0x01}}};
    change(b);
    return b.build();
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The huge sizes probe arithmetic that could wrap: a dictionary of 2^63 entries has 2^64
  // references, which is 0 in 64 bits and would pass a check that multiplies first. An integer
  // marker's low nibble is the exponent of its width, so 0x15 claims 2^5 = 32 bytes. Dates count
  // seconds from 2001-01-01: 252423993600 is the first second of the year 10000, and
  // -63113904000.5 lies half a second before the year 1.
  return {
      {"no magic", {'b', 'p', 'l', 'i', 's', 't', '0', '1', 0, 0}, "not a binary property list"},
      {"too short for a trailer", {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x10, 1}, "trailer"},
      {"offset width 0", withTrailer([](auto& b) { b.offsetWidth = 0; }), "offset width"},
      {"offset width 9", withTrailer([](auto& b) { b.offsetWidth = 9; }), "offset width"},
      {"reference width 0", withTrailer([](auto& b) { b.refWidth = 0; }), "reference width"},
      {"reference width 9", withTrailer([](auto& b) { b.refWidth = 9; }), "reference width"},
      {"no objects", withTrailer([](auto& b) { b.objectCount = 0; }), "object count is zero"},
      {"top object out of range", withTrailer([](auto& b) { b.top = 1; }), "top object"},
      {"object count larger than the table", withTrailer([](auto& b) { b.objectCount = 2; }),
       "object count larger"},
      {"object count 2^64-1", withTrailer([](auto& b) { b.objectCount = ~0ULL; }),
       "object count larger"},
      {"table offset inside the header", withTrailer([](auto& b) { b.tableOffset = 8; }),
       "overlaps the header"},
      {"table offset past the trailer", withTrailer([](auto& b) { b.tableOffset = 1000; }),
       "beyond the trailer"},
      {"table offset 2^64-1", withTrailer([](auto& b) { b.tableOffset = ~0ULL; }),
       "beyond the trailer"},
      {"object offset into the header", withTrailer([](auto& b) { b.firstOffset = 3; }),
       "object offset out of range"},
      {"object offset into the offset table", withTrailer([](auto& b) { b.firstOffset = 10; }),
       "object offset out of range"},
      {"reference out of range", BinaryBuilder{{{0xA1, 0x05}, one}}.build(),
       "reference out of range"},
      {"array holding itself", BinaryBuilder{{{0xA1, 0x00}}}.build(), "cycle"},
      {"cycle through a dictionary", BinaryBuilder{{{0xA1, 0x01}, {0xD1, 0x02, 0x00}, str}}.build(),
       "cycle"},
      {"integer of 32 bytes", singleObject({0x15, 1, 2, 3}), "integer width"},
      {"truncated integer", singleObject({0x13, 0, 0, 0}), "truncated integer"},
      {"16-byte integer above 2^64-1",
       singleObject({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "integer outside"},
      {"16-byte integer below -2^63",
       singleObject(
           {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0}),
       "integer outside"},
      {"real of 2 bytes", singleObject({0x21, 0, 0}), "real is not"},
      {"date of 4 bytes", singleObject({0x32, 0, 0, 0, 0}), "date is not 8 bytes"},
      {"date NaN", singleObject(real8(0x33, std::nan(""))), "date is not finite"},
      {"date infinite", singleObject(real8(0x33, inf)), "date is not finite"},
      {"date after the year 9999", singleObject(real8(0x33, 252423993600.0)), "years 1 to 9999"},
      {"date before the year 1", singleObject(real8(0x33, -63113904000.5)), "years 1 to 9999"},
      {"data longer than the file", singleObject({0x45, 'a', 'b'}), "data runs past"},
      {"string size 2^63", singleObject({0x5F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0, 'a'}),
       "string runs past"},
      {"UTF-16 size 2^62", singleObject({0x6F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 'a'}),
       "string runs past"},
      {"array size 2^64-1",
       singleObject({0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}),
       "array runs past"},
      {"dictionary size 2^63", singleObject({0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "dictionary runs past"},
      {"size that is not an integer", singleObject({0x4F, 0x20, 0x00, 0x00}), "not an integer"},
      {"size integer of 16 bytes", singleObject({0x4F, 0x14, 0x00, 0x00}), "wider than 8 bytes"},
      {"ASCII string with a byte above 0x7F", singleObject({0x52, 'a', 0x80}), "above 0x7F"},
      {"UTF-16 lone high surrogate", singleObject({0x61, 0xD8, 0x00}), "UTF-16"},
      {"UTF-16 lone low surrogate", singleObject({0x62, 0x00, 0x41, 0xDC, 0x00}), "UTF-16"},
      {"integer dictionary key", BinaryBuilder{{{0xD1, 0x01, 0x01}, one}}.build(),
       "key is not a string"},
      {"array dictionary key", BinaryBuilder{{{0xD1, 0x01, 0x02}, {0xA0}, one}}.build(),
       "key is not a string"},
      {"set", BinaryBuilder{{{0xC1, 0x01}, one}}.build(), "sets are not supported"},
      {"fill byte", singleObject({0x0F}), "fill byte"},
      {"UID of 9 bytes", singleObject({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "UID wider"},
      {"truncated UID", singleObject({0x83, 0x01}), "truncated UID"},
      {"nesting one past the bound", nestedArrays(kMaxDepth + 1), "nesting deeper"},
  };
}

TEST(BinaryReader, RejectsMalformedDocumentsWithAReason) {
  for (const RejectCase& c : rejectCases()) {
    SCOPED_TRACE(c.name);
    const ReadResult r = readBinary(c.bytes);
    // Ends the test if the document was accepted, since there would be no error to look at below.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().description();
  }
}

TEST(BinaryReader, RejectsEveryUnusedMarker) {
  // Each marker is followed by 16 zero bytes, enough even for the 16-byte real that 0x24 would
  // announce, so truncation is not what makes the reader refuse.
  for (int marker : {0x01, 0x02, 0x07, 0x0A, 0x0E, 0x70, 0x90, 0xB0, 0xE0, 0xF0, 0x24, 0x30}) {
    SCOPED_TRACE(marker);
    const ReadResult r = readBinary(singleObject(
        {static_cast<std::uint8_t>(marker), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(r.has_value());
  }
}

TEST(BinaryReader, ErrorsCarryTheOffsetOfTheFault) {
  // The bad key is the third object: header (8) + dictionary (3) + string (2).
  const ReadResult r =
      readBinary(BinaryBuilder{{{0xD2, 0x01, 0x02, 0x01, 0x01}, {0x51, 'a'}, {0x10, 1}}}.build());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().hasOffset);
  // The dictionary takes 5 bytes: the marker, two key references and two value references. The
  // string follows at 13 and fills 2 bytes, so the integer used as a key starts at 15.
  EXPECT_EQ(r.error().offset, 8u + 5u + 2u);
  EXPECT_EQ(r.error().description(), "dictionary key is not a string at offset 15");
}

TEST(BinaryReader, ReadsEveryObjectType) {
  // {"n": [null, false, true], "i": -2, "r4": 0.5f, "r8": -0.0, "d": date, "x": data,
  //  "s": ascii, "u": utf-16 with a pair, "id": UID}
  BinaryBuilder b;
  // Entry k of this list is object k. The dictionary has nine keys at the odd indices 1 to 17,
  // then their values at the even indices 2 to 18; the array at 2 points to null, false and true
  // at 19 to 21. Inserting an object anywhere but at the end shifts these references.
  b.objects = {
      {0xD9, 1, 3, 5, 7, 9, 11, 13, 15, 17, 2, 4, 6, 8, 10, 12, 14, 16, 18},
      {0x51, 'n'},
      {0xA3, 19, 20, 21},
      {0x51, 'i'},
      {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
      {0x52, 'r', '4'},
      {0x22, 0x3F, 0x00, 0x00, 0x00},
      {0x52, 'r', '8'},
      real8(0x23, -0.0),
      {0x51, 'd'},
      real8(0x33, -0.25),
      {0x51, 'x'},
      {0x43, 0x00, 0xFF, 0x10},
      {0x51, 's'},
      {0x53, 'a', 0x00, 'b'},
      {0x51, 'u'},
      {0x63, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00},
      {0x52, 'i', 'd'},
      {0x81, 0x01, 0x02},
      {0x00},
      {0x08},
      {0x09},
  };
  const ReadResult r = readBinary(b.build());
  ASSERT_TRUE(r.has_value()) << r.error().description();
  const Dictionary& d = *r->asDictionary();
  EXPECT_EQ(*d.find("n"), Value(Array{Value(), false, true}));
  EXPECT_EQ(*d.find("i"), Value(-2));
  EXPECT_EQ(*d.find("r4"), Value(0.5));
  EXPECT_EQ(*d.find("r8"), Value(-0.0));
  EXPECT_EQ(*d.find("d"), Value(Date{-0.25}));
  // The explicit lengths here and in the next check keep the zero byte, where a plain C string
  // would end.
  EXPECT_EQ(*d.find("x"), Value(Data(std::string_view("\x00\xFF\x10", 3))));
  EXPECT_EQ(*d.find("s"), Value(std::string("a\0b", 3)));
  // 0x00E9 becomes C3 A9. The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(*d.find("u"), Value("\xC3\xA9\xF0\x9F\x98\x80"));
  // The low nibble of a UID marker is its width minus one, so 0x81 announces two bytes, and 01 02
  // is 0x102.
  EXPECT_EQ(*d.find("id"), Value(Uid{0x102}));
}

TEST(BinaryReader, ReadsIntegersOfEveryWidthAtTheirEdges) {
  // These serve as high halves of the 16-byte cases. Zeros leave the low half an unsigned number
  // up to 2^64-1; ones make the whole negative, so ones8 followed by FF ... FB is -5.
  const Bytes zeros8(8, 0x00);
  const Bytes ones8(8, 0xFF);
  struct Case {
    Bytes object;
    Integer expected;
  };
  const Case cases[] = {
      {{0x10, 0xFF}, Integer(255)},
      {{0x11, 0xFF, 0xFF}, Integer(65535)},
      {{0x12, 0xFF, 0xFF, 0xFF, 0xFF}, Integer(4294967295)},  // 1, 2 and 4 bytes are unsigned
      {{0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Integer(INT64_MAX)},
      {{0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}, Integer(INT64_MIN)},
      {concat({{0x14}, zeros8, ones8}), Integer::fromUnsigned(UINT64_MAX)},
      {concat({{0x14}, zeros8, {0x80, 0, 0, 0, 0, 0, 0, 0}}), Integer::fromUnsigned(1ULL << 63)},
      {concat({{0x14}, zeros8, {0, 0, 0, 0, 0, 0, 0, 5}}), Integer(5)},
      {concat({{0x14}, ones8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}}), Integer(-5)},
      {concat({{0x14}, ones8, {0x80, 0, 0, 0, 0, 0, 0, 0}}), Integer(INT64_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.object));
    const ReadResult r = readBinary(singleObject(c.object));
    ASSERT_TRUE(r.has_value()) << r.error().description();
    EXPECT_EQ(*r, Value(c.expected));
  }
}

TEST(BinaryReader, ReadsEveryOffsetAndReferenceWidth) {
  // Widths are byte counts, so 3, 5, 6 and 7 have to work as well as the powers of two.
  for (unsigned width = 1; width <= 8; ++width) {
    SCOPED_TRACE(width);
    BinaryBuilder b;
    b.offsetWidth = width;
    b.refWidth = width;
    Bytes array{0xA1};
    // The reference is written by hand, so its width has to match refWidth; at width 3 the array
    // is A1 00 00 01.
    BinaryBuilder::putBig(array, 1, width);
    b.objects = {array, {0x51, 'x'}};
    const ReadResult r = readBinary(b.build());
    ASSERT_TRUE(r.has_value()) << r.error().description();
    EXPECT_EQ(*r, Value(Array{"x"}));
  }
}

TEST(BinaryReader, RepeatedKeyKeepsItsFirstPlaceAndTheLastValue) {
  for (std::size_t filler : {0, 20}) {  // small dictionaries and ones past the pairwise check
    SCOPED_TRACE(filler);
    BinaryBuilder b;
    b.refWidth = 2;
    b.offsetWidth = 2;
    const std::size_t n = 3 + filler;
    // Keys: "a", "b", [filler keys], "a" (a second object with the same text); values 1, 2, ..., 3.
    Bytes dict{0xDF, 0x10, static_cast<std::uint8_t>(n)};
    std::vector<Bytes> keys = {{0x51, 'a'}, {0x51, 'b'}};
    for (std::size_t i = 0; i < filler; ++i) keys.push_back({0x52, 'k', std::uint8_t('A' + i)});
    keys.push_back({0x61, 0x00, 'a'});  // the same key in UTF-16
    // All key references come before the value references: keys are objects 1 to n, values n + 1
    // to 2n. With filler 20, n is 23 and the values start at object 24.
    for (std::size_t i = 0; i < n; ++i) BinaryBuilder::putBig(dict, 1 + i, 2);
    for (std::size_t i = 0; i < n; ++i) BinaryBuilder::putBig(dict, 1 + n + i, 2);
    b.objects.push_back(dict);
    for (const Bytes& k : keys) b.objects.push_back(k);
    for (std::size_t i = 0; i < n; ++i) {
      // The first key gets 1, the last gets 3 and the rest get 2, so the value kept for "a" shows
      // which of its two entries won.
      b.objects.push_back({0x10, static_cast<std::uint8_t>(i == n - 1 ? 3 : i == 0 ? 1 : 2)});
    }
    const ReadResult r = readBinary(b.build());
    ASSERT_TRUE(r.has_value()) << r.error().description();
    const Dictionary& d = *r->asDictionary();
    // Both spellings of "a" collapse into one entry, so 3 keys leave 2 and 23 leave 22.
    ASSERT_EQ(d.size(), n - 1);
    EXPECT_EQ(d.begin()->key, "a");
    EXPECT_EQ(d.begin()->value, Value(3));
    EXPECT_EQ((d.begin() + 1)->key, "b");
  }
}

TEST(BinaryReader, NestingUpToTheBoundIsRead) {
  const ReadResult r = readBinary(nestedArrays(kMaxDepth));
  ASSERT_TRUE(r.has_value()) << r.error().description();
  std::size_t depth = 0;
  // Walks inwards through the first items, counting arrays, until the empty one in the middle ends
  // the loop.
  for (const Value* v = &*r; v != nullptr;) {
    ++depth;
    const Array& items = *v->asArray();
    v = items.empty() ? nullptr : &items.front();
  }
  EXPECT_EQ(depth, kMaxDepth);
  ReadLimits tight;
  tight.maxDepth = 8;
  // The limit is inclusive: with maxDepth 8, eight arrays pass and nine do not.
  EXPECT_TRUE(readBinary(nestedArrays(8), tight).has_value());
  EXPECT_FALSE(readBinary(nestedArrays(9), tight).has_value());
}

TEST(BinaryReader, SharedObjectsAreBoundedByTheInputSize) {
  // 40 arrays, each holding the next one twice: 2^40 nodes from a few hundred bytes.
  BinaryBuilder bomb;
  // Array i refers to i + 1 twice, and array 39 to the string at 40. There is no cycle and no
  // reference out of range, so those checks do not stop it.
  for (std::uint8_t i = 0; i < 40; ++i) {
    bomb.objects.push_back(
        {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  }
  bomb.objects.push_back({0x51, 'x'});
  const ReadResult r = readBinary(bomb.build());
  ASSERT_FALSE(r.has_value());
  // The word shows that the budget ended the read, not the depth limit.
  EXPECT_NE(r.error().message.find("budget"), std::string::npos) << r.error().description();

  // Modest sharing, as writers that share equal strings produce, stays accepted.
  BinaryBuilder shared;
  Bytes array{0xAF, 0x10, 200};
  array.insert(array.end(), 200, 0x01);
  shared.objects = {array, {0x55, 'h', 'e', 'l', 'l', 'o'}};
  const ReadResult ok = readBinary(shared.build());
  ASSERT_TRUE(ok.has_value()) << ok.error().description();
  EXPECT_EQ(ok->asArray()->size(), 200u);
}

TEST(BinaryReader, DataPointsIntoTheInputOnlyWithAnOwner) {
  auto bytes = std::make_shared<const Bytes>(singleObject({0x43, 'a', 'b', 'c'}));
  // With an owner as third argument, the data may share the buffer. Its bytes start at 9, after 8
  // of header and the marker 0x43.
  const ReadResult shared = readBinary(*bytes, {}, bytes);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->asData()->data(), bytes->data() + 9);

  // Without an owner nothing would keep the buffer alive for the value, so the bytes have to be
  // copied.
  const ReadResult copied = readBinary(*bytes);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->asData()->view(), "abc");
  EXPECT_NE(copied->asData()->data(), bytes->data() + 9);

  // The dispatching reader takes the shared form too.
  const ReadResult viaRead = read(bytes);
  ASSERT_TRUE(viaRead.has_value());
  EXPECT_EQ(viaRead->asData()->data(), bytes->data() + 9);
}

TEST(BinaryReader, EveryPrefixOfADocumentIsRejected) {
  const Bytes whole = BinaryBuilder{{{0xA2, 0x01, 0x02}, {0x51, 'a'}, {0x10, 0x07}}}.build();
  // The whole document has to pass first, or the rejections below would say nothing about the cut.
  ASSERT_TRUE(readBinary(whole).has_value());
  // Runs from the empty input to one byte short of the whole; the span shortens the view and
  // leaves the bytes alone.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(readBinary(std::span(whole.data(), n)).has_value());
  }
}

}  // namespace
}  // namespace qb::plist
