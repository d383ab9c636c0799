#include "Printable.h"

#include <cstdint>
#include <cstdio>

namespace qb::profiles {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0
// when it is not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t sequenceAt(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

template <typename Visit>
std::string rewrite(std::string_view text, Visit visit) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = sequenceAt(text, codePoint);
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
