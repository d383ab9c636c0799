// The desktop shell's "metadata.json": only the object's string members "uuid" and "name" are
// wanted, so this reads just enough JSON to find them and to skip everything else, with a bound on
// nesting so that hostile input cannot exhaust the stack.
#include "platform/extensions/ExtensionRegistry.h"

#include <string_view>

namespace qb::platform {
namespace {

// Members of the outer object start at depth 1, so a value at depth 65 makes the whole file
// undecodable.
constexpr int kMaxDepth = 64;

// A forward-only cursor over text it does not own. A failed call may leave the position in the
// middle of a value, so callers give up on the first failure instead of trying another reading.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Consumes `c` only on a match; otherwise just white space is skipped, which lets callers probe
  // for optional commas and closing brackets.
  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

  // A string at the current place, escapes decoded to UTF-8.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<std::uint32_t> unit = hex4();
          if (!unit) return std::nullopt;
          std::uint32_t code = *unit;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return std::nullopt;
            }
            pos_ += 2;
            std::optional<std::uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::nullopt;
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Skips one value of any kind.
  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return string().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      // Handles "{}" and "[]" here because the loop below expects at least one element.
      if (take(close)) return true;
      do {
        if (c == '{') {
          if (!string() || !take(':')) return false;
        }
        // A trailing comma fails: after "[1," the next value would start at "]", which no branch
        // accepts.
        if (!skipValue(depth + 1)) return false;
      } while (take(','));
      return take(close);
    }
    // A number or a literal: the characters they are made of.
    const std::size_t start = pos_;
    // Only the characters are checked, not their order, as the value is discarded.
    while (pos_ < text_.size() &&
           std::string_view("0123456789+-.eEtruefalsn").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  // The length is checked once up front, so the four reads stay inside the text.
  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') value |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') value |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }
  // Picks the shortest form: 0xE9 becomes C3 A9. string() has already joined or refused
  // surrogates, so the largest code is 0x10FFFF, which fits four bytes.
  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<InstalledExtension> decodeShellExtensionMetadata(std::span<const std::uint8_t> bytes,
                                                               std::string location) {
  // The scanner only views `bytes`, but the strings it returns are copies and may be moved into
  // the result.
  JsonScanner json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!json.take('{')) return std::nullopt;
  std::optional<std::string> uuid, name;
  if (!json.take('}')) {
    do {
      std::optional<std::string> key = json.string();
      if (!key || !json.take(':')) return std::nullopt;
      // A "uuid" or "name" that is not a string is skipped like any other member: without a string
      // "uuid" the file is refused, without a string "name" the display name is empty. When a key
      // is repeated, the last string wins.
      if ((*key == "uuid" || *key == "name") && json.peek('"')) {
        std::optional<std::string> value = json.string();
        if (!value) return std::nullopt;
        (*key == "uuid" ? uuid : name) = std::move(value);
      } else if (!json.skipValue(1)) {
        return std::nullopt;
      }
    } while (json.take(','));
    if (!json.take('}')) return std::nullopt;
  }
  // Anything but white space after the closing brace refuses the file, even if the identifier was
  // already found.
  if (!json.atEnd() || !uuid || uuid->empty()) return std::nullopt;
  InstalledExtension extension;
  extension.identifier = std::move(*uuid);
  extension.displayName = name.value_or(std::string());
  extension.attributes.set(kExtensionPointAttribute, std::string(kShellExtensionPoint));
  extension.location = std::move(location);
  return extension;
}

}  // namespace qb::platform
