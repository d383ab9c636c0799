/// \file Strict UTF-8 validation, the one rule every reader, writer and printer of the library
/// applies to text.
///
/// Well formed means: shortest forms only, no encoded UTF-16 surrogates (U+D800..U+DFFF), nothing
/// above U+10FFFF, no sequence cut short by the end of the text.
#pragma once

#include <quorbis/foundation/Export.h>

#include <cstddef>
#include <string_view>

namespace qb::plist::unicode {

/// What one pass over UTF-8 text finds.
struct Utf8Scan {
  /// The offset of the first byte that does not begin a well-formed sequence, or `kValid`.
  std::size_t invalidAt = 0;
  /// When the text is valid, the number of UTF-16 code units it needs (one per code point, two
  /// beyond U+FFFF); otherwise the units of the valid text before `invalidAt`.
  std::size_t utf16Units = 0;

  static constexpr std::size_t kValid = static_cast<std::size_t>(-1);
  constexpr bool valid() const { return invalidAt == kValid; }
};

/// Validates `text` and counts its UTF-16 units in one pass.
QB_EXPORT Utf8Scan scanUtf8(std::string_view text);

/// True when `text` is well-formed UTF-8.
QB_EXPORT bool isValidUtf8(std::string_view text);

/// The length (1 to 4) of the well-formed sequence at the start of `text`, with its code point in
/// `codePoint`; 0 when `text` is empty or does not start with one (`codePoint` is then untouched).
QB_EXPORT std::size_t decodeUtf8(std::string_view text, char32_t& codePoint);

}  // namespace qb::plist::unicode
