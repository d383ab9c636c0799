// The elements of one array of a binary property list, read one at a time.
//
// A listing reply is {key: [record, record, ...]}. Reading it whole builds the tree of every
// record before the first can be used; reading it here hands each record over as soon as it is
// read, so a caller that uses each once holds one at a time.
#pragma once

#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qb::plist {

/// What `visitBinaryArrayElements` found.
enum class ArrayVisit : std::uint8_t {
  /// Every element was handed over.
  Visited,
  /// The bytes are no binary property list whose top object is a dictionary with an array under
  /// the key; nothing was handed over, and reading the bytes whole tells what they are.
  NotFound,
};

/// Receives one element; it may take the value.
using ElementVisitor = std::function<void(Value& element)>;

/// Reads the binary property list `bytes` as `readBinary` would, with the same checks, limits and
/// budget, but hands each element of the array under `key` in the top dictionary to `visit` as
/// soon as it is read instead of keeping it. A key given twice counts by its last value, as it
/// does when the document is read whole; the other values of the top dictionary are read and
/// checked, then dropped. The first object refused ends the reading with its error: the elements
/// before it have been handed over.
Expected<ArrayVisit, CodecError> visitBinaryArrayElements(std::span<const std::uint8_t> bytes,
                                                          std::string_view key,
                                                          const ElementVisitor& visit,
                                                          const ReadLimits& limits = {});

}  // namespace qb::plist
