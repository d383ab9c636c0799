/*
 * Parses a JSON text into a property-list value by recursive descent, refusing whatever a property
 * list can't hold. One cursor moves through the text, and value() picks a parser from the next
 * character; arrays and objects call back into it with a growing depth. Every parser returns false
 * on failure after storing a reason, and the cursor's position at that moment becomes the reported
 * offset. For that reason several of them move the cursor back to the start of the offending item
 * before failing, and callers must return at once without moving it.
 */
#include "JsonReader.h"

#include <quorbis/foundation/Utf8.h>

#include <charconv>
#include <cstdint>
#include <system_error>

namespace qb::plutil {
namespace {

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. It doesn't check for
// surrogates; escape() has already refused or combined them.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  Reader(std::string_view text, JsonReadLimits limits) : text_(text), limits_(limits) {}

  bool document(plist::Value& out) {
    // Checked before any parsing, so the error offset is 0.
    if (text_.size() > limits_.maxBytes) return fail("the text is larger than the limit");
    // A UTF-8 byte order mark is skipped, but reported offsets still count its three bytes.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return at_ == text_.size() || fail("text follows the value");
  }

  // Meaningful only after document() has returned false.
  JsonReadError error() const { return JsonReadError{at_, reason_}; }

 private:
  // Leaves the cursor alone, so a caller that wants the error placed elsewhere sets at_ first.
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  bool atEnd() const { return at_ >= text_.size(); }
  // Needs a preceding atEnd() test, as it reads without a bounds check.
  char peek() const { return text_[at_]; }

  void blanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++at_;
    }
  }

  bool word(std::string_view expected) {
    // substr shortens itself near the end of the text, so a cut-off "tru" simply compares unequal.
    if (text_.substr(at_, expected.size()) != expected) return fail("not a JSON value");
    at_ += expected.size();
    return true;
  }

  // Depth counts the containers around this value. Only arrays and objects test it against the
  // limit.
  bool value(plist::Value& out, int depth) {
    if (atEnd()) return fail("the text ends where a value should be");
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = plist::Value(std::move(text));
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = plist::Value(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        out = plist::Value(false);
        return true;
      case 'n':
        if (!word("null")) return false;
        // Steps back over the word so that the error points at its first letter.
        at_ -= 4;
        return fail("null has no property-list form");
      default:
        return number(out);
    }
  }

  bool object(plist::Value& out, int depth) {
    // Testing on entry bounds the recursion and so the stack use. With a limit of 1, {"a": 1}
    // passes and {"a": {}} fails.
    if (depth > limits_.maxDepth) return fail("arrays and objects are nested too deeply");
    ++at_;
    plist::Dictionary dict;
    blanks();
    // The empty object is handled only here. After a comma the loop insists on a key, so {"a": 1,}
    // is refused.
    if (!atEnd() && peek() == '}') {
      ++at_;
      out = plist::Value(std::move(dict));
      return true;
    }
    while (true) {
      blanks();
      if (atEnd() || peek() != '"') return fail("an object's key must be a string");
      const std::size_t keyAt = at_;
      std::string key;
      if (!string(key)) return false;
      if (dict.contains(key)) {
        at_ = keyAt;
        return fail("a key is given twice in one object");
      }
      blanks();
      if (atEnd() || peek() != ':') return fail("a \":\" must follow an object's key");
      ++at_;
      blanks();
      plist::Value member;
      if (!value(member, depth)) return false;
      dict.set(key, std::move(member));
      blanks();
      if (atEnd()) return fail("the text ends inside an object");
      if (peek() == '}') {
        ++at_;
        out = plist::Value(std::move(dict));
        return true;
      }
      if (peek() != ',') return fail("a \",\" or \"}\" must follow an object's member");
      ++at_;
    }
  }

  bool array(plist::Value& out, int depth) {
    if (depth > limits_.maxDepth) return fail("arrays and objects are nested too deeply");
    ++at_;
    plist::Array items;
    blanks();
    // As with objects, only a bracket straight after the opening one is accepted without an
    // element; in [1,] the bracket is refused as a value.
    if (!atEnd() && peek() == ']') {
      ++at_;
      out = plist::Value(std::move(items));
      return true;
    }
    while (true) {
      blanks();
      plist::Value item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      blanks();
      if (atEnd()) return fail("the text ends inside an array");
      if (peek() == ']') {
        ++at_;
        out = plist::Value(std::move(items));
        return true;
      }
      if (peek() != ',') return fail("a \",\" or \"]\" must follow an array's element");
      ++at_;
    }
  }

  // Four hexadecimal digits after "\u".
  bool hex4(char32_t& unit) {
    // The cursor never passes the end of the text, so this unsigned subtraction can't wrap.
    if (text_.size() - at_ < 4) return fail("a \\u escape needs four hexadecimal digits");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + static_cast<std::size_t>(i)];
      unit <<= 4;
      if (isDigit(c)) {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail("a \\u escape needs four hexadecimal digits");
      }
    }
    // The cursor moves only once all four digits have proved valid.
    at_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    // Remembers the backslash, so that a bad escape is reported where it begins.
    const std::size_t start = at_;
    ++at_;  // the backslash
    if (atEnd()) return fail("the text ends inside a string");
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        at_ = start;
        return fail("not a JSON escape");
    }
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    // A low surrogate is valid only as the second half of a pair, which the next block consumes,
    // so one met here stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      at_ = start;
      return fail("a \\u escape of a lone surrogate has no property-list form");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with the low one escaped right after it.
      char32_t low = 0;
      const bool paired = text_.substr(at_, 2) == "\\u";
      if (paired) at_ += 2;
      if (!paired || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        at_ = start;
        return fail("a \\u escape of a lone surrogate has no property-list form");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quote
    while (true) {
      if (atEnd()) return fail("the text ends inside a string");
      const char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("a control character must be escaped in a string");
      }
      char32_t codePoint = 0;
      // Decoding serves only to validate the sequence and find its length; the original bytes are
      // copied unchanged.
      const std::size_t length = plist::unicode::decodeUtf8(text_.substr(at_), codePoint);
      if (length == 0) return fail("a string holds bytes that are not UTF-8");
      out.append(text_.substr(at_, length));
      at_ += length;
    }
  }

  bool number(plist::Value& out) {
    const std::size_t start = at_;
    if (!atEnd() && peek() == '-') ++at_;
    // value() sends every character it doesn't recognise here, so this is also where stray text is
    // refused.
    if (atEnd() || !isDigit(peek())) {
      at_ = start;
      return fail("not a JSON value");
    }
    // A leading zero must stand alone. In "012" the number ends after the 0, and the caller then
    // refuses the "12" that follows.
    if (peek() == '0') {
      ++at_;
    } else {
      while (!atEnd() && isDigit(peek())) ++at_;
    }
    // The spelling decides the kind, not the value: 100 becomes an integer, while 100.0 and 1e2
    // become reals.
    bool integral = true;
    if (!atEnd() && peek() == '.') {
      integral = false;
      ++at_;
      if (atEnd() || !isDigit(peek())) return fail("a digit must follow a decimal point");
      while (!atEnd() && isDigit(peek())) ++at_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++at_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++at_;
      if (atEnd() || !isDigit(peek())) return fail("a digit must follow an exponent's mark");
      while (!atEnd() && isDigit(peek())) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integral) {
      if (*first == '-') {
        std::int64_t signedValue = 0;
        // The scan above has admitted only a sign and digits, so the one possible failure is a
        // number out of range.
        if (std::from_chars(first, last, signedValue).ec == std::errc()) {
          out = plist::Value(plist::Integer(signedValue));
          return true;
        }
      } else {
        // Read as unsigned so that 2^63 to 2^64-1 fit as well.
        std::uint64_t unsignedValue = 0;
        if (std::from_chars(first, last, unsignedValue).ec == std::errc()) {
          out = plist::Value(plist::Integer::fromUnsigned(unsignedValue));
          return true;
        }
      }
      // An integer that is too large is refused rather than turned into a double, which could lose
      // digits.
      at_ = start;
      return fail("an integer outside -2^63 to 2^64-1 has no property-list form");
    }
    double real = 0;
    // Catches numbers such as 1e400.
    if (std::from_chars(first, last, real).ec != std::errc()) {
      at_ = start;
      return fail("a number beyond a double's range has no property-list form");
    }
    out = plist::Value(real);
    return true;
  }

  // Only a view, so the caller's text must outlive the reader.
  std::string_view text_;
  JsonReadLimits limits_;
  // Byte offset of the next unread character; it never exceeds the text's size.
  std::size_t at_ = 0;
  std::string reason_;
};

}  // namespace

std::string JsonReadError::description() const {
  return reason + " at byte " + std::to_string(offset);
}

// A partly built value is dropped on failure: the caller gets either a whole document or an error
// with its offset.
Expected<plist::Value, JsonReadError> readJson(std::string_view text, JsonReadLimits limits) {
  Reader reader(text, limits);
  plist::Value value;
  if (!reader.document(value)) return Unexpected(reader.error());
  return value;
}

}  // namespace qb::plutil
