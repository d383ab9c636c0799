// The XML reader's transcoding and entry point: UTF-8 (with or without a byte-order mark) is parsed
// in place; UTF-16 and ISO-8859-1 are converted to UTF-8 first.
#include <quorbis/foundation/PlistCodec.h>

#include <string>

#include "platform/plist/Unicode.h"
#include "platform/plist/XmlParser.h"

namespace qb::plist {

namespace xml {

// UTF-16 by its byte-order mark, or by the "<" every XML document starts with.
Utf16 utf16Form(std::span<const std::uint8_t> b, std::size_t& skip) {
  skip = 0;
  if (b.size() >= 2) {
    // The comma operator stores the mark's length in skip before the form is returned. Without a
    // mark skip stays 0, so the "<" that gave the form away is still there to be parsed: 3C 00 is
    // little-endian with nothing skipped.
    if (b[0] == 0xFF && b[1] == 0xFE) return skip = 2, Utf16::LittleEndian;
    if (b[0] == 0xFE && b[1] == 0xFF) return skip = 2, Utf16::BigEndian;
    if (b[0] == '<' && b[1] == 0) return Utf16::LittleEndian;
    if (b[0] == 0 && b[1] == '<') return Utf16::BigEndian;
  }
  return Utf16::No;
}

namespace {

std::string latin1ToUtf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (const std::uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Latin-1 byte values are the code points themselves, so two UTF-8 bytes are enough: 0xE9
      // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Parses the text as it stands, and starts over on a converted copy if the parser fails and asks
// for Latin-1. For that, original must hold the same bytes as text; the UTF-16 caller passes an
// empty span, its text being converted already.
ReadResult parseText(std::string_view text, const ReadLimits& limits, Source source,
                     std::span<const std::uint8_t> original) {
  Value value;
  Parser parser(text, limits, source);
  if (parser.run(value)) return value;
  if (parser.wantsLatin1()) {
    // Declared before the second parser, which reads from this buffer and must not outlive it.
    const std::string converted = latin1ToUtf8(original);
    Parser again(converted, limits, Source::Latin1);
    if (again.run(value)) return value;
    return Unexpected(again.error());
  }
  return Unexpected(parser.error());
}


}  // namespace
}  // namespace xml


ReadResult readXml(std::span<const std::uint8_t> bytes, const ReadLimits& limits) {
  std::size_t skip = 0;
  const xml::Utf16 form = xml::utf16Form(bytes, skip);
  if (form != xml::Utf16::No) {
    std::string converted;
    converted.reserve(bytes.size() / 2 + bytes.size() / 4);
    const auto order =
        form == xml::Utf16::BigEndian ? unicode::ByteOrder::BigEndian : unicode::ByteOrder::LittleEndian;
    if (!unicode::appendUtf16AsUtf8(bytes.subspan(skip), order, converted)) {
      return Unexpected(
          CodecError{"invalid UTF-16 (an odd length or an unpaired surrogate)", 0, false});
    }
    return xml::parseText(converted, limits, xml::Source::Utf16, {});
  }
  // The mark is cut from both the text and the original, so neither parse meets it.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    const auto rest = bytes.subspan(3);
    return xml::parseText({reinterpret_cast<const char*>(rest.data()), rest.size()}, limits,
                     xml::Source::Utf8WithMark, rest);
  }
  return xml::parseText({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, limits,
                   xml::Source::Utf8, bytes);
}
}  // namespace qb::plist
