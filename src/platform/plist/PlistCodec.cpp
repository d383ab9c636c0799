// Form detection and dispatch to the three readers and two writers.
#include <quorbis/foundation/PlistCodec.h>

#include <cstring>

#include "platform/plist/Readers.h"

namespace qb::plist {

std::string_view formatName(Format format) {
  switch (format) {
    case Format::Xml:
      return "xml";
    case Format::Binary:
      return "binary";
    case Format::Text:
      return "text";
  }
  return "unknown";
}

// The offset is printed only when `hasOffset` is set; errors built here with `false` carry a
// filler 0 that would mislead.
std::string CodecError::description() const {
  if (!hasOffset) return message;
  return message + " at offset " + std::to_string(offset);
}

// The order matters: the text check accepts any start with a letter or "<", so "bplist00" and
// "<?xml" would both pass as text if it ran first.
std::optional<Format> detectFormat(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) return Format::Binary;
  if (detail::looksLikeXml(bytes)) return Format::Xml;
  if (detail::looksLikeText(bytes)) return Format::Text;
  return std::nullopt;
}

namespace {
ReadResult readDetected(std::span<const std::uint8_t> bytes, const ReadLimits& limits,
                        Format* detected, std::shared_ptr<const void> owner) {
  const std::optional<Format> format = detectFormat(bytes);
  if (!format) {
    return Unexpected(CodecError{bytes.empty() ? "empty input" : "not a property list", 0, false});
  }
  // Set before the reader runs, so the caller learns the form even when parsing then fails;
  // unrecognised input leaves it untouched.
  if (detected != nullptr) *detected = *format;
  switch (*format) {
    case Format::Binary:
      // Only the binary reader is handed `owner`; for the other forms it is released on return.
      return readBinary(bytes, limits, std::move(owner));
    case Format::Xml:
      return readXml(bytes, limits);
    case Format::Text:
      return readText(bytes, limits);
  }
  return Unexpected(CodecError{"not a property list", 0, false});
}
}  // namespace

ReadResult read(std::span<const std::uint8_t> bytes, const ReadLimits& limits, Format* detected) {
  return readDetected(bytes, limits, detected, nullptr);
}

ReadResult read(std::shared_ptr<const std::vector<std::uint8_t>> bytes, const ReadLimits& limits,
                Format* detected) {
  // A null pointer gets the same error as an empty buffer, and must be caught before the
  // dereference below.
  if (!bytes) return Unexpected(CodecError{"empty input", 0, false});
  // Taken before `bytes` is moved from; moving the shared pointer leaves the vector where it is,
  // so the view stays valid.
  std::span<const std::uint8_t> view(*bytes);
  return readDetected(view, limits, detected, std::move(bytes));
}

WriteResult write(const Value& value, Format format) {
  switch (format) {
    case Format::Xml:
      return writeXml(value);
    case Format::Binary:
      return writeBinary(value);
    case Format::Text:
      break;
  }
  return Unexpected(CodecError{"the text form is read, never written", 0, false});
}

}  // namespace qb::plist
