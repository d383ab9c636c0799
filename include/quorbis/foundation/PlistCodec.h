/// \file Reading and writing property lists: XML, binary ("bplist00") and the old text form read;
/// XML and binary written.
///
/// Readers take outside bytes and never trust them: every reader rejects, with a reason, what it
/// cannot read exactly, and bounds what it builds (nesting depth and a node budget proportional to
/// the input, so shared objects in a binary document cannot expand into a huge tree).
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::plist {

enum class Format : std::uint8_t { Xml, Binary, Text };

/// "xml", "binary" or "text".
QB_EXPORT std::string_view formatName(Format format);

/// Why bytes could not be read, or a value could not be written.
struct QB_EXPORT CodecError {
  std::string message;  ///< what is wrong, in plain words ("object reference out of range")
  std::size_t offset = 0;  ///< byte offset in the input where it was found, when known
  bool hasOffset = false;
  /// The message with its offset, e.g. "object reference out of range at offset 1234".
  std::string description() const;
};

/// The error domain under which the library reports bytes the readers could not read, and its
/// code: the bytes are not a property list in any form (XML, binary or text), or are damaged or
/// exceed the reader's limits. The description carries the reader's reason (with the offset when
/// known).
inline constexpr std::string_view kQBPropertyListErrorDomain = "QBPropertyListErrorDomain";
inline constexpr std::int64_t kQBPropertyListError_Unreadable = 1;

/// The deepest nesting of dictionaries and arrays any reader accepts, and the binary writer writes:
/// a container at the top is at depth 1, so 512 nested arrays are read and 513 are refused.
inline constexpr std::size_t kMaxDepth = 512;

struct ReadLimits {
  std::size_t maxDepth = kMaxDepth;
  /// Upper bound on nodes plus copied string and data bytes, as a multiple of the input size (plus
  /// a small constant), so what a reader builds stays proportional to what it was given.
  std::size_t budgetPerInputByte = 16;
};

using ReadResult = Expected<Value, CodecError>;
using WriteResult = Expected<std::vector<std::uint8_t>, CodecError>;

/// The form of `bytes` by its content, or nothing when it is none of the three.
QB_EXPORT std::optional<Format> detectFormat(std::span<const std::uint8_t> bytes);

/// Reads any form, detected by content. `detected`, when given, receives the form that was read.
QB_EXPORT ReadResult read(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {},
                          Format* detected = nullptr);
/// As above, but data values may point into `bytes` instead of copying them (they keep the buffer
/// alive).
QB_EXPORT ReadResult read(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                          const ReadLimits& limits = {}, Format* detected = nullptr);

QB_EXPORT ReadResult readXml(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});
QB_EXPORT ReadResult readBinary(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {},
                                std::shared_ptr<const void> owner = nullptr);
QB_EXPORT ReadResult readText(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});

/// The XML form: UTF-8, an XML declaration, a `<plist version="1.0">` root, tab indentation.
/// Fails for what XML cannot hold (null, a string with characters XML 1.0 forbids, invalid UTF-8).
QB_EXPORT WriteResult writeXml(const Value& value);
/// The binary form ("bplist00"), with minimal integer, offset and reference widths, shared
/// storage for equal strings, and UTF-16 for strings outside ASCII. Fails on invalid UTF-8.
QB_EXPORT WriteResult writeBinary(const Value& value);
QB_EXPORT WriteResult write(const Value& value, Format format);

}  // namespace qb::plist
