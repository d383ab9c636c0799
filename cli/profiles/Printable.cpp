/*
 * Rewrites text of unknown origin one code point at a time, so that what comes out is well-formed
 * UTF-8. Both public conversions share rewrite(), which deals with malformed bytes, and differ
 * only in what they do with a valid sequence: jsonSafe keeps it, printable escapes control
 * characters.
 */
#include "Printable.h"

#include <quorbis/foundation/Utf8.h>

#include <cstdio>

#include "common/PlistText.h"

namespace qb::profiles {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A decoded length of 0 marks a malformed byte. Just that one byte is dropped, so the loop moves
// on and what follows is still read: "a", a stray 0xFF and "b" give "a", U+FFFD, "b".
template <typename Visit>
std::string rewrite(std::string_view text, Visit visit) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = plist::unicode::decodeUtf8(text, codePoint);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    visit(out, text.substr(0, length), codePoint);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string jsonSafe(std::string_view text) {
  return rewrite(text,
                 [](std::string& out, std::string_view sequence, char32_t) { out += sequence; });
}

void appendJsonSafeString(std::string& out, std::string_view text) {
  if (plist::unicode::isValidUtf8(text)) {
    cli::appendJsonString(out, text);
  } else {
    cli::appendJsonString(out, jsonSafe(text));
  }
}

std::string printable(std::string_view text) {
  return rewrite(text, [](std::string& out, std::string_view sequence, char32_t codePoint) {
    char escape[16];
    if (codePoint < 0x20 || codePoint == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(codePoint));
      out += escape;
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u{%02X}", static_cast<unsigned>(codePoint));
      out += escape;
    } else {
      out += sequence;
    }
  });
}

}  // namespace qb::profiles
