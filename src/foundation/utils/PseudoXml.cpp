// The flat pseudo-XML reader. It does not parse XML: it cuts the string at every ">" and takes the
// pieces in pairs, a key element's opening piece and the piece that holds its text and closing
// tag, which it removes by length.
#include <quorbis/foundation/Utf8.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <cstdint>
#include <vector>

namespace ZEVExtensions {
namespace {

enum class Encoding { Percent, None };

// Characters are code points; the input is valid UTF-8, so they start at every byte that is not
// a continuation byte.
bool isCharacterStart(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }

std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    n += isCharacterStart(c) ? 1 : 0;
  }
  return n;
}

// `s` without its first `count` characters, or nullopt when it has fewer.
std::optional<std::string_view> dropFirst(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t dropped = 0; dropped < count; ++dropped) {
    if (i == s.size()) {
      return std::nullopt;
    }
    ++i;
    while (i < s.size() && !isCharacterStart(s[i])) {
      ++i;
    }
  }
  return s.substr(i);
}

// `s` without its last `count` characters, or nullopt when it has fewer.
std::optional<std::string_view> dropLast(std::string_view s, std::size_t count) {
  std::size_t end = s.size();
  for (std::size_t dropped = 0; dropped < count; ++dropped) {
    if (end == 0) {
      return std::nullopt;
    }
    --end;
    while (end > 0 && !isCharacterStart(s[end])) {
      --end;
    }
  }
  return s.substr(0, end);
}

// What a URL host component may hold without escaping: the unreserved characters, the
// sub-delimiters, and the ":" "[" "]" of address literals.
bool allowedInHost(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

std::string percentEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowedInHost(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<qb::plist::Dictionary> readPseudoXml(std::optional<std::string_view> string,
                                                   Encoding encoding) {
  if (!string || !qb::plist::unicode::isValidUtf8(*string)) {
    return std::nullopt;
  }
  // Every piece, the empty ones included: "<r><a>1</a></r>" gives "<r", "<a", "1</a", "</r", "".
  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t end = string->find('>', begin);
    if (end == std::string_view::npos) {
      pieces.push_back(string->substr(begin));
      break;
    }
    pieces.push_back(string->substr(begin, end - begin));
    begin = end + 1;
  }
  // The first piece opens the root element; the last two close it.
  if (pieces.size() < 5) {
    return std::nullopt;
  }
  const std::size_t last = pieces.size() - 3;

  qb::plist::Dictionary dictionary;
  for (std::size_t i = 1; i < last; i += 2) {
    const std::optional<std::string_view> key = dropFirst(pieces[i], 1);  // the "<"
    if (!key) {
      continue;
    }
    // The closing tag "</key" is as long as the key plus two.
    const std::optional<std::string_view> value = dropLast(pieces[i + 1], characterCount(*key) + 2);
    if (!value) {
      continue;
    }
    dictionary.set(*key, encoding == Encoding::Percent ? PlistValue(percentEncoded(*value))
                                                       : PlistValue(*value));
  }
  return dictionary;
}

}  // namespace

std::optional<qb::plist::Dictionary> dictionaryWithPseudoXMLString(
    std::optional<std::string_view> string) {
  return readPseudoXml(string, Encoding::Percent);
}

std::optional<qb::plist::Dictionary> dictionaryWithPseudoXMLStringNoEncoding(
    std::optional<std::string_view> string) {
  return readPseudoXml(string, Encoding::None);
}

}  // namespace ZEVExtensions
