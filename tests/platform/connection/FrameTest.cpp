/*
 * Pins down the wire format in two layers: frames, the plist dictionaries that carry calls and
 * replies, and the record header put in front of them on the socket. Good frames must come back
 * equal after encodeFrame and decodeFrame. Bad ones are made by altering a valid dictionary and
 * writing it as a binary plist directly, past the encoder's own checks. Records are likewise built
 * in good form and then damaged in single bytes or given a length that does not fit.
 */
#include "platform/connection/Frame.h"

#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>

#include <string>

namespace qb::platform::connection {
namespace {

plist::Data data(std::string_view text) { return plist::Data(text); }

// Bypasses encodeFrame, so that shapes it would refuse still reach the decoder. The expectation
// matters: a failed write yields an empty vector, which the decoder would refuse for the wrong
// reason.
std::vector<std::uint8_t> binary(const plist::Value& value) {
  auto bytes = plist::writeBinary(value);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(Frame, CallsAndRepliesSurviveTheRoundTrip) {
  Frame call;
  call.kind = FrameKind::Call;
  call.id = 7;
  call.selector = "processRequest:reply:";
  // The empty argument has to come back as an empty argument; dropping it would shift the ones
  // after it.
  call.arguments = {data("one"), data("")};
  Frame oneWay;
  // Kind and id keep their defaults, which must already make a frame that the encoder accepts.
  oneWay.selector = "notify:";
  Frame reply;
  reply.kind = FrameKind::Reply;
  reply.id = 7;
  reply.arguments = {data("answer")};
  Frame failed;
  failed.kind = FrameKind::Reply;
  failed.id = 9;
  // A failed reply carries no arguments; the two together are refused, as a case below shows.
  failed.failure = ReplyFailure::NoReply;
  for (const Frame& frame : {call, oneWay, reply, failed}) {
    SCOPED_TRACE(frame.selector);
    auto bytes = encodeFrame(frame);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    auto decoded = decodeFrame(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, frame);
  }
}

// The base for the malformed calls. It has to decode by itself, which the end of the next test
// confirms; otherwise the refusals would prove nothing about the altered entry.
plist::Dictionary validCall() {
  plist::Dictionary d;
  d.set("kind", 1);
  d.set("id", 1);
  d.set("selector", "op:");
  d.set("arguments", plist::Array{});
  return d;
}

// Has no selector, since a reply that carries one is refused.
plist::Dictionary validReply() {
  plist::Dictionary d;
  d.set("kind", 2);
  d.set("id", 1);
  d.set("arguments", plist::Array{});
  return d;
}

TEST(Frame, RefusesEveryOtherShape) {
  struct Case {
    const char* name;
    plist::Value value;
  };
  // Works on a copy of the dictionary. Setting a present key replaces its value, as for
  // NegativeId, and setting a new one adds it, as for UnknownEntry.
  auto with = [](plist::Dictionary d, std::string_view key, plist::Value v) {
    d.set(key, std::move(v));
    return plist::Value(std::move(d));
  };
  auto without = [](plist::Dictionary d, std::string_view key) {
    d.erase(key);
    return plist::Value(std::move(d));
  };
  plist::Array tooMany(kMaxFrameArguments + 1, plist::Value(data("x")));
  // Kind 1 is a call and 2 a reply, so 3 is the first unknown one. The huge id, ~0ULL or
  // 18446744073709551615, does not fit a signed 64-bit integer. A reply with id 0 counts as one
  // without an id, because zero names no call.
  const Case cases[] = {
      {"NotADictionary", plist::Value(plist::Array{})},
      {"UnknownEntry", with(validCall(), "extra", 1)},
      {"NoKind", without(validCall(), "kind")},
      {"NoId", without(validCall(), "id")},
      {"NoArguments", without(validCall(), "arguments")},
      {"UnknownKind", with(validCall(), "kind", 3)},
      {"KindAsString", with(validCall(), "kind", "1")},
      {"NegativeId", with(validCall(), "id", -1)},
      {"HugeId", with(validCall(), "id", plist::Integer::fromUnsigned(~0ULL))},
      {"CallWithoutSelector", without(validCall(), "selector")},
      {"EmptySelector", with(validCall(), "selector", "")},
      {"LongSelector", with(validCall(), "selector", std::string(kMaxSelectorBytes + 1, 'a'))},
      {"CallWithFailure", with(validCall(), "failure", 1)},
      {"ArgumentNotData", with(validCall(), "arguments", plist::Array{plist::Value("x")})},
      {"TooManyArguments", with(validCall(), "arguments", tooMany)},
      {"ReplyWithSelector", with(validReply(), "selector", "op:")},
      {"ReplyWithoutId", with(validReply(), "id", 0)},
      {"UnknownFailure", with(validReply(), "failure", 99)},
      {"ZeroFailure", with(validReply(), "failure", 0)},
      {"FailureWithArguments",
       [&] {
         // Needs two changes at once, hence the inline function. Failure code and argument are
         // each valid alone; the combination is what must be refused.
         plist::Dictionary d = validReply();
         d.set("failure", 1);
         d.set("arguments", plist::Array{plist::Value(data("x"))});
         return plist::Value(std::move(d));
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeFrame(binary(c.value)).has_value());
  }
  // The XML form of a valid frame is not a frame either.
  auto xml = plist::writeXml(plist::Value(validCall()));
  ASSERT_TRUE(xml.has_value());
  EXPECT_FALSE(decodeFrame(*xml).has_value());
  // The control: the unaltered call passes, so the refusals above come from the alterations and
  // the XML refusal from its format.
  EXPECT_TRUE(decodeFrame(binary(plist::Value(validCall()))).has_value());
}

// The encoder applies the decoder's limits, so a frame the peer would reject already fails at the
// sender.
TEST(Frame, TheWriterRefusesWhatTheReaderWould) {
  Frame frame;
  frame.selector = "op:";
  frame.arguments.assign(kMaxFrameArguments + 1, data("x"));
  EXPECT_FALSE(encodeFrame(frame).has_value());
  Frame reply;
  reply.kind = FrameKind::Reply;  // a reply must name its call
  EXPECT_FALSE(encodeFrame(reply).has_value());
}

TEST(RecordHeader, ChecksFormLengthAndDescriptor) {
  // The announced length and the real body size are separate parameters, so they can disagree:
  // length 4 with a body of 3 gives the InlineLengthMismatch case.
  auto record = [](RecordForm form, std::uint64_t length, std::size_t body) {
    auto bytes = encodeRecordHeader(form, length);
    bytes.resize(bytes.size() + body, 0);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // parseRecord is told whether a descriptor came along; it does not need a real one.
    bool descriptor;
    bool ok;
  };
  // Each damaged record changes one byte of a good header: byte 0 lies in the magic, byte 4 is the
  // version, byte 5 the form and byte 7 is reserved.
  auto badMagic = record(RecordForm::Inline, 1, 1);
  badMagic[0] = 'X';
  auto badVersion = record(RecordForm::Inline, 1, 1);
  badVersion[4] = 2;
  auto badForm = record(RecordForm::Inline, 0, 0);
  badForm[5] = 7;
  auto reserved = record(RecordForm::Inline, 1, 1);
  reserved[7] = 1;
  // An inline record must hold exactly the announced bytes and bring no descriptor; an out-of-line
  // one must bring a descriptor, no body and a length above zero. The size limits are inclusive:
  // kMaxInlineFrameBytes passes, and one more fails although the body matches.
  const Case cases[] = {
      {"Inline", record(RecordForm::Inline, 3, 3), false, true},
      {"InlineLargest", record(RecordForm::Inline, kMaxInlineFrameBytes, kMaxInlineFrameBytes),
       false, true},
      {"OutOfLine", record(RecordForm::OutOfLine, 100000, 0), true, true},
      {"Short", std::vector<std::uint8_t>(kRecordHeaderBytes - 1, 0), false, false},
      {"BadMagic", badMagic, false, false},
      {"BadVersion", badVersion, false, false},
      {"UnknownForm", badForm, false, false},
      {"ReservedBytes", reserved, false, false},
      {"InlineWithDescriptor", record(RecordForm::Inline, 3, 3), true, false},
      {"InlineLengthMismatch", record(RecordForm::Inline, 4, 3), false, false},
      {"InlineTooLarge",
       record(RecordForm::Inline, kMaxInlineFrameBytes + 1, kMaxInlineFrameBytes + 1), false,
       false},
      {"OutOfLineWithoutDescriptor", record(RecordForm::OutOfLine, 10, 0), false, false},
      {"OutOfLineWithBody", record(RecordForm::OutOfLine, 10, 1), true, false},
      {"OutOfLineEmpty", record(RecordForm::OutOfLine, 0, 0), true, false},
      {"OutOfLineTooLarge", record(RecordForm::OutOfLine, kMaxFrameBytes + 1, 0), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRecord(c.bytes, c.descriptor).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace qb::platform::connection
