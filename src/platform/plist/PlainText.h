// A fast check of the strings the XML writer copies: well-formed UTF-8 of characters XML carries,
// and how much the escapes add.
#pragma once

#include <cstddef>
#include <optional>

namespace qb::plist::detail {

/// When `text` is well-formed UTF-8 whose every character XML carries (no control character but
/// tab, LF and CR; no U+FFFE or U+FFFF), the number of bytes its escapes add ("&" and CR become
/// five bytes, "<" and ">" four). Nothing means only "look closer": the caller's exact check
/// decides, and gives the reason. Works sixteen bytes at a time where the processor allows it;
/// elsewhere, and for short strings, it always answers nothing.
std::optional<std::size_t> xmlTextGrowth(const unsigned char* text, std::size_t size);

}  // namespace qb::plist::detail
