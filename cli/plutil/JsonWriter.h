// The JSON form of `quorbis-plutil convert --to json`.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/PlistValue.h>

#include <string>

namespace qb::plutil {

/// Why a value has no JSON form.
struct JsonError {
  /// Where the offending value sits, as a JSON Pointer ("/PayloadContent/0/Data"; "" is the whole
  /// document).
  std::string pointer;
  std::string reason;  ///< "data has no JSON form"
  /// "data has no JSON form at /PayloadContent/0/Data" ("... at the top level" for "").
  std::string description() const;
};

/// UTF-8 JSON, two blanks of indentation, keys in the dictionary's order, a final newline.
/// Integers are exact at any width, reals the shortest text that reads back the same (and always
/// with a fraction or an exponent), null is `null`. Refuses data, dates, UIDs, NaN and the
/// infinities, and strings that are not valid UTF-8: JSON has no faithful form for them.
Expected<std::string, JsonError> writeJson(const plist::Value& value);

}  // namespace qb::plutil
