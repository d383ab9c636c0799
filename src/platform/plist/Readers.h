// Pieces the form detector shares with the readers.
#pragma once

#include <cstdint>
#include <span>

namespace qb::plist::detail {

/// XML by its first meaningful characters (after a byte-order mark and white space): "<?xml",
/// "<!DOCTYPE", "<plist" or a comment; UTF-16 with a byte-order mark counts as well.
bool looksLikeXml(std::span<const std::uint8_t> bytes);
/// The old text form: starts (after white space and comments) with "{", "(", "<", a quote or a
/// character of an unquoted string.
bool looksLikeText(std::span<const std::uint8_t> bytes);

}  // namespace qb::plist::detail
