/*
 * Turns a frame into a binary property list and back, and builds and checks the 16-byte header
 * that precedes it on the wire. Writer and reader share one shape check, so a frame that encodes
 * also meets the reader's rules. Decoding first checks each entry by itself, then which entries
 * were present, and last the shape of the whole. Nothing here touches a socket or keeps state
 * between calls, and a refusal comes back as a FrameError with a message.
 */
#include "platform/connection/Frame.h"

#include <quorbis/foundation/PlistCodec.h>

#include <cstring>

namespace qb::platform::connection {
namespace {

constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kIdKey = "id";
constexpr std::string_view kSelectorKey = "selector";
constexpr std::string_view kArgumentsKey = "arguments";
constexpr std::string_view kFailureKey = "failure";

constexpr std::uint8_t kMagic[4] = {'Q', 'B', 'S', 'F'};
constexpr std::uint8_t kRecordVersion = 1;

Unexpected<FrameError> fail(std::string message) {
  return Unexpected(FrameError{std::move(message)});
}

// Checks what a frame may hold, for the writer and the reader alike.
Expected<void, FrameError> checkShape(const Frame& frame) {
  if (frame.kind != FrameKind::Call && frame.kind != FrameKind::Reply) {
    return fail("unknown frame kind");
  }
  if (frame.arguments.size() > kMaxFrameArguments) {
    return fail("too many arguments");
  }
  if (frame.kind == FrameKind::Call) {
    if (frame.selector.empty() || frame.selector.size() > kMaxSelectorBytes) {
      return fail("a call needs a selector of 1 to 256 bytes");
    }
    if (frame.failure != ReplyFailure::None) {
      return fail("a call carries no failure");
    }
  } else {
    if (!frame.selector.empty()) {
      return fail("a reply carries no selector");
    }
    if (frame.id == 0) {
      return fail("a reply must name its call");
    }
    // The enum has a byte beneath it and can hold values that have no name, so the range is tested
    // on the number.
    if (static_cast<std::uint8_t>(frame.failure) > kLastReplyFailure) {
      return fail("unknown reply failure");
    }
    if (frame.failure != ReplyFailure::None && !frame.arguments.empty()) {
      return fail("a failed reply carries no arguments");
    }
  }
  // readCount() takes only what fits a signed 64-bit number, so a larger id could be written but
  // not read back.
  if (frame.id > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("frame id out of range");
  }
  return {};
}

// A non-negative integer that fits a signed 64-bit number, or nothing.
std::optional<std::uint64_t> readCount(const plist::Value& value) {
  const plist::Integer* integer = value.asInteger();
  if (integer == nullptr || integer->isUnsigned() || integer->isNegative()) {
    return std::nullopt;
  }
  return integer->asUnsigned();
}

}  // namespace

Expected<std::vector<std::uint8_t>, FrameError> encodeFrame(const Frame& frame) {
  if (auto shape = checkShape(frame); !shape) {
    return Unexpected(shape.error());
  }
  plist::Dictionary root;
  root.set(kKindKey, static_cast<int>(frame.kind));
  root.set(kIdKey, static_cast<long long>(frame.id));
  if (frame.kind == FrameKind::Call) {
    root.set(kSelectorKey, frame.selector);
  }
  plist::Array arguments;
  arguments.reserve(frame.arguments.size());
  for (const plist::Data& argument : frame.arguments) {
    arguments.emplace_back(argument);
  }
  root.set(kArgumentsKey, std::move(arguments));
  if (frame.failure != ReplyFailure::None) {
    root.set(kFailureKey, static_cast<int>(frame.failure));
  }
  auto bytes = plist::writeBinary(plist::Value(std::move(root)));
  if (!bytes) {
    return fail("frame not encodable: " + bytes.error().description());
  }
  // The encoded size is known only now: the limits on count and selector do not bound how long
  // each argument is.
  if (bytes->size() > kMaxFrameBytes) {
    return fail("frame too large");
  }
  return std::move(*bytes);
}

Expected<Frame, FrameError> decodeFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxFrameBytes) {
    return fail("frame too large");
  }
  // Only the binary form: a frame is never XML or text, and looking for those would widen what a
  // peer can make us parse.
  auto value = plist::readBinary(bytes);
  if (!value) {
    return fail("frame is not a binary property list: " + value.error().description());
  }
  const plist::Dictionary* root = value->asDictionary();
  if (root == nullptr) {
    return fail("frame is not a dictionary");
  }
  Frame frame;
  // The defaults of Frame are themselves valid (a call with id 0), so a missing entry would go
  // unnoticed without these flags. The checks that relate one entry to another wait until the loop
  // is over, which makes the order of the entries irrelevant.
  bool sawKind = false;
  bool sawId = false;
  bool sawArguments = false;
  bool sawSelector = false;
  for (const auto& [key, entry] : *root) {
    if (key == kKindKey) {
      auto kind = readCount(entry);
      // Compared at full width, before the cast to a one-byte enum: 257 would otherwise be cut to
      // 1 and pass as a call.
      if (!kind || (*kind != 1 && *kind != 2)) {
        return fail("unknown frame kind");
      }
      frame.kind = static_cast<FrameKind>(*kind);
      sawKind = true;
    } else if (key == kIdKey) {
      auto id = readCount(entry);
      if (!id) {
        return fail("frame id is not a non-negative integer");
      }
      frame.id = *id;
      sawId = true;
    } else if (key == kSelectorKey) {
      const std::string* selector = entry.asString();
      if (selector == nullptr) {
        return fail("selector is not a string");
      }
      frame.selector = *selector;
      sawSelector = true;
    } else if (key == kArgumentsKey) {
      const plist::Array* arguments = entry.asArray();
      if (arguments == nullptr) {
        return fail("arguments are not an array");
      }
      // Refused before the loop below copies any argument, rather than left to checkShape()
      // afterwards.
      if (arguments->size() > kMaxFrameArguments) {
        return fail("too many arguments");
      }
      for (const plist::Value& argument : *arguments) {
        const plist::Data* data = argument.asData();
        if (data == nullptr) {
          return fail("an argument is not data");
        }
        frame.arguments.push_back(*data);
      }
      sawArguments = true;
    } else if (key == kFailureKey) {
      auto failure = readCount(entry);
      // Zero is refused although it is the value of None: encodeFrame() expresses success by
      // leaving the entry out, so that is the one accepted form.
      if (!failure || *failure == 0 || *failure > kLastReplyFailure) {
        return fail("unknown reply failure");
      }
      frame.failure = static_cast<ReplyFailure>(*failure);
    } else {
      return fail("unknown frame entry");
    }
  }
  if (!sawKind || !sawId || !sawArguments) {
    return fail("frame lacks kind, id or arguments");
  }
  if (frame.kind == FrameKind::Call && !sawSelector) {
    return fail("a call needs a selector of 1 to 256 bytes");
  }
  // checkShape() sees only the string, and an empty selector entry looks the same to it as none;
  // the flag tells them apart.
  if (frame.kind == FrameKind::Reply && sawSelector) {
    return fail("a reply carries no selector");
  }
  if (auto shape = checkShape(frame); !shape) {
    return Unexpected(shape.error());
  }
  return frame;
}

std::vector<std::uint8_t> encodeRecordHeader(RecordForm form, std::uint64_t length) {
  std::vector<std::uint8_t> header(kRecordHeaderBytes, 0);
  std::memcpy(header.data(), kMagic, sizeof(kMagic));
  header[4] = kRecordVersion;
  header[5] = static_cast<std::uint8_t>(form);
  // Lowest byte first, whatever the byte order of the machine: a length of 49152 (0xC000) puts
  // 0x00 in byte 8, 0xC0 in byte 9 and zero in the rest. Bytes 6 and 7 keep the zero they were
  // created with, which parseRecord() insists on.
  for (int i = 0; i < 8; ++i) {
    header[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return header;
}

Expected<RecordHeader, FrameError> parseRecord(std::span<const std::uint8_t> record,
                                               bool carriesDescriptor) {
  // Must come first: the fixed offsets read below and the subtraction that gives `body` rely on at
  // least 16 bytes.
  if (record.size() < kRecordHeaderBytes) {
    return fail("record shorter than its header");
  }
  if (std::memcmp(record.data(), kMagic, sizeof(kMagic)) != 0 || record[4] != kRecordVersion ||
      record[6] != 0 || record[7] != 0) {
    return fail("not a frame record");
  }
  RecordHeader header;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) {
    // Widened before the shift, since a byte promotes to int and shifts of up to 56 bits would not
    // fit there.
    length |= static_cast<std::uint64_t>(record[8 + i]) << (8 * i);
  }
  header.length = length;
  const std::size_t body = record.size() - kRecordHeaderBytes;
  switch (record[5]) {
    case static_cast<std::uint8_t>(RecordForm::Inline):
      if (carriesDescriptor) {
        return fail("an inline record carries no descriptor");
      }
      // The announced length has to agree with what arrived: a record of 116 bytes has a body of
      // 100 and passes only with a length of 100.
      if (length > kMaxInlineFrameBytes || length != body) {
        return fail("inline record length does not match");
      }
      header.form = RecordForm::Inline;
      return header;
    case static_cast<std::uint8_t>(RecordForm::OutOfLine):
      if (!carriesDescriptor) {
        return fail("an out-of-line record needs its descriptor");
      }
      // The length here is still just the sender's claim; readSealed() in FramedSocket.cpp
      // compares it with the memfd itself.
      if (body != 0 || length == 0 || length > kMaxFrameBytes) {
        return fail("out-of-line record length out of range");
      }
      header.form = RecordForm::OutOfLine;
      return header;
    default:
      return fail("unknown record form");
  }
}

}  // namespace qb::platform::connection
