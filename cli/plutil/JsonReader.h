// A strict, bounded JSON reader for files that become property-list values: a document is read
// only when every value in it has a faithful property-list form.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::plutil {

/// Why a text was not read.
struct JsonReadError {
  std::size_t offset = 0;  ///< the byte where reading stopped
  std::string reason;      ///< "null has no property-list form"
  /// "null has no property-list form at byte 12".
  std::string description() const;
};

struct JsonReadLimits {
  std::size_t maxBytes = 16 * 1024 * 1024;
  int maxDepth = 64;  ///< arrays and objects nested in one another
};

/// One JSON value (RFC 8259) with blanks around it and nothing else; a leading UTF-8 byte order
/// mark is skipped. Objects become dictionaries in the text's order, arrays arrays, strings
/// strings, true and false booleans, numbers without a fraction or an exponent integers (from
/// -2^63 to 2^64-1), other numbers reals. Refused, with where and why: null (a property list has
/// no null), a key given twice in one object, an integer outside that range, a real beyond a
/// double's range, a "\u" escape of a lone surrogate, bytes that are not UTF-8, text beyond the
/// limits, and anything RFC 8259 does not allow.
Expected<plist::Value, JsonReadError> readJson(std::string_view text, JsonReadLimits limits = {});

}  // namespace qb::plutil
