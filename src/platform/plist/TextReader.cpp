// The old text form: quoted and unquoted strings, <hex> data, ( arrays ) and { dictionaries }, with
// C comments, and the ".strings" variant whose top level is a dictionary without braces. The form
// has no numbers, dates or booleans: everything that is not a container or data is a string.
//
// The parser keeps its own stack of open containers instead of recursing, so the nesting limit is
// whatever the caller asks for and never the size of the thread's stack. Every value comes from
// bytes of its own, so what it builds stays proportional to the input without a separate budget.
#include <quorbis/foundation/PlistCodec.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/plist/Readers.h"
#include "platform/plist/Unicode.h"

namespace qb::plist {
namespace {

bool isSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isUnquotedChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

bool isQuote(char32_t c) { return c == '"' || c == '\''; }

bool startsString(char32_t c) { return isQuote(c) || isUnquotedChar(c); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points that reach here are never surrogates and never above U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) { unicode::appendCodePoint(cp, out); }

std::size_t utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

enum class Encoding { Utf8, Utf16Le, Utf16Be };

Encoding encodingOf(std::span<const std::uint8_t> bytes, std::size_t& bomSize) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    bomSize = 2;
    return Encoding::Utf16Le;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    bomSize = 2;
    return Encoding::Utf16Be;
  }
  bomSize = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
  return Encoding::Utf8;
}

char16_t unitAt(std::span<const std::uint8_t> body, std::size_t index, Encoding encoding) {
  const std::uint8_t a = body[2 * index];
  const std::uint8_t b = body[2 * index + 1];
  return encoding == Encoding::Utf16Le ? static_cast<char16_t>(a | (b << 8))
                                       : static_cast<char16_t>((a << 8) | b);
}

CodecError errorAt(std::string message, std::size_t offset) {
  return CodecError{std::move(message), offset, true};
}

// UTF-16 text (after its byte-order mark) as UTF-8. Offsets in errors count from `body`.
Expected<std::string, CodecError> utf16ToUtf8(std::span<const std::uint8_t> body,
                                              Encoding encoding) {
  std::string out;
  std::size_t bad = 0;
  const auto order = encoding == Encoding::Utf16Le ? unicode::ByteOrder::LittleEndian
                                                   : unicode::ByteOrder::BigEndian;
  if (!unicode::appendUtf16AsUtf8(body, order, out, &bad)) {
    return Unexpected(errorAt(body.size() % 2 != 0 ? "UTF-16 text with an odd number of bytes"
                                                   : "unpaired surrogate in UTF-16 text",
                              bad));
  }
  return out;
}

// Where, in `body`, the byte `utf8Offset` of its UTF-8 conversion came from. Only runs when an
// error is reported.
std::size_t utf16SourceOffset(std::span<const std::uint8_t> body, Encoding encoding,
                              std::size_t utf8Offset) {
  const std::size_t units = body.size() / 2;
  std::size_t produced = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const std::size_t start = i;
    char32_t cp = unitAt(body, i, encoding);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
      cp = 0x10000;  // a valid pair (the conversion succeeded): four bytes of UTF-8
      ++i;
    }
    produced += utf8Length(cp);
    if (produced > utf8Offset) return 2 * start;
  }
  return body.size();
}

class TextParser {
 public:
  TextParser(std::string_view text, const ReadLimits& limits) : s_(text), limits_(limits) {}

  ReadResult parse();

 private:
  // One open container. Dictionaries keep their entries in first-seen order; a repeated key
  // replaces the value in place. Small dictionaries find a key by scanning, larger ones through an
  // index, so a document with many keys stays linear.
  struct Frame {
    bool isDictionary = false;
    bool braceless = false;  // the top level of the ".strings" form, closed by the end of input
    std::size_t open = 0;
    Array array;
    std::vector<DictionaryEntry> entries;
    std::unordered_map<std::string, std::size_t> index;
    std::string key;

    void put(std::string k, Value v);
    Value close();
  };

  enum class Want { Value, ValueOrClose, KeyOrClose };

  bool fail(std::string message, std::size_t offset) {
    error_ = errorAt(std::move(message), offset);
    return false;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  bool skipSpace();
  bool pushFrame(bool isDictionary, bool braceless);
  bool parseString(std::string& out);
  bool parseQuoted(std::string& out);
  bool parseData(Value& out);
  bool parseContainers(Want want, Value& result);

  std::string_view s_;
  const ReadLimits& limits_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  CodecError error_;
};

void TextParser::Frame::put(std::string k, Value v) {
  constexpr std::size_t kScanLimit = 16;
  if (entries.size() <= kScanLimit) {
    for (DictionaryEntry& entry : entries) {
      if (entry.key == k) {
        entry.value = std::move(v);
        return;
      }
    }
    if (entries.size() == kScanLimit) {
      for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
    }
  } else if (auto it = index.find(k); it != index.end()) {
    entries[it->second].value = std::move(v);
    return;
  }
  if (!index.empty()) index.emplace(k, entries.size());
  entries.push_back(DictionaryEntry{std::move(k), std::move(v)});
}

Value TextParser::Frame::close() {
  if (!isDictionary) return Value(std::move(array));
  Dictionary d;
  d.reserve(entries.size());
  for (DictionaryEntry& entry : entries)
    d.appendUnique(std::move(entry.key), std::move(entry.value));
  return Value(std::move(d));
}

bool TextParser::skipSpace() {
  while (!atEnd()) {
    const char c = peek();
    if (isSpace(static_cast<unsigned char>(c))) {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
      const std::size_t eol = s_.find('\n', pos_ + 2);
      pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
    } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
      const std::size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return fail("unterminated comment", pos_);
      pos_ = end + 2;
    } else {
      break;
    }
  }
  return true;
}

bool TextParser::pushFrame(bool isDictionary, bool braceless) {
  if (stack_.size() >= limits_.maxDepth) {
    return fail("nesting deeper than " + std::to_string(limits_.maxDepth) + " levels", pos_);
  }
  Frame frame;
  frame.isDictionary = isDictionary;
  frame.braceless = braceless;
  frame.open = pos_;
  stack_.push_back(std::move(frame));
  return true;
}

bool TextParser::parseString(std::string& out) {
  if (isQuote(static_cast<unsigned char>(peek()))) return parseQuoted(out);
  const std::size_t start = pos_;
  while (!atEnd() && isUnquotedChar(static_cast<unsigned char>(peek()))) ++pos_;
  out.assign(s_.substr(start, pos_ - start));
  return true;
}

bool TextParser::parseQuoted(std::string& out) {
  const char quote = peek();
  const std::size_t open = pos_++;
  // A \U escape names one UTF-16 unit; a high surrogate waits here for the low one that must
  // follow as the next escape.
  char32_t pendingHigh = 0;
  std::size_t pendingAt = 0;
  auto unpaired = [&](std::size_t at) { return fail("unpaired surrogate in \\U escape", at); };
  for (;;) {
    if (atEnd()) return fail("unterminated string", open);
    const char c = peek();
    if (c == quote) {
      if (pendingHigh != 0) return unpaired(pendingAt);
      ++pos_;
      return true;
    }
    if (c != '\\') {
      if (pendingHigh != 0) return unpaired(pendingAt);
      std::size_t end = pos_;
      while (end < s_.size() && s_[end] != quote && s_[end] != '\\') ++end;
      out.append(s_.substr(pos_, end - pos_));
      pos_ = end;
      continue;
    }
    const std::size_t escape = pos_++;
    if (atEnd()) return fail("unterminated string", open);
    const char e = peek();
    if (e == 'U') {
      ++pos_;
      char32_t unit = 0;
      std::size_t digits = 0;
      while (digits < 4 && !atEnd() && hexValue(peek()) >= 0) {
        unit = unit * 16 + static_cast<char32_t>(hexValue(peek()));
        ++pos_;
        ++digits;
      }
      if (digits == 0) return fail("\\U escape without hex digits", escape);
      if (pendingHigh != 0) {
        if (unit < 0xDC00 || unit > 0xDFFF) return unpaired(pendingAt);
        appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
        pendingHigh = 0;
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        pendingHigh = unit;
        pendingAt = escape;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return unpaired(escape);
      } else {
        appendUtf8(out, unit);
      }
      continue;
    }
    if (pendingHigh != 0) return unpaired(pendingAt);
    if (e >= '0' && e <= '7') {
      unsigned code = 0;
      for (int digits = 0; digits < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++digits) {
        code = code * 8 + static_cast<unsigned>(peek() - '0');
        ++pos_;
      }
      // Codes above 0177 name characters of a legacy 8-bit encoding; taking them as bytes would
      // put invalid UTF-8 into the string.
      if (code > 0177) return fail("octal escape above \\177", escape);
      out.push_back(static_cast<char>(code));
      continue;
    }
    char decoded = 0;
    switch (e) {
      case 'a':
        decoded = '\a';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'v':
        decoded = '\v';
        break;
      case '"':
        decoded = '"';
        break;
      case '\'':
        decoded = '\'';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '\n':
        decoded = '\n';
        break;
      default:
        return fail("bad escape in string", escape);
    }
    out.push_back(decoded);
    ++pos_;
  }
}

bool TextParser::parseData(Value& out) {
  const std::size_t open = pos_++;
  const std::size_t close = s_.find('>', pos_);
  if (close == std::string_view::npos) return fail("unterminated data", open);
  std::vector<std::uint8_t> bytes;
  bytes.reserve((close - pos_) / 2);
  int high = -1;
  for (; pos_ < close; ++pos_) {
    const char c = peek();
    if (isSpace(static_cast<unsigned char>(c))) continue;
    const int v = hexValue(c);
    if (v < 0) return fail("invalid character in data", pos_);
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) return fail("odd number of hex digits in data", open);
  ++pos_;
  out = Value(Data(std::move(bytes)));
  return true;
}

// Reads values until the container open when it was called (and everything opened inside it) is
// closed; `result` receives the value that completes the outermost one.
bool TextParser::parseContainers(Want want, Value& result) {
  const std::size_t base = stack_.size() - (want == Want::Value ? 0 : 1);
  for (;;) {
    if (!skipSpace()) return false;
    Value value;
    if (want == Want::KeyOrClose) {
      Frame& frame = stack_.back();
      if (frame.braceless ? atEnd() : !atEnd() && peek() == '}') {
        if (!frame.braceless) ++pos_;
        value = frame.close();
        stack_.pop_back();
      } else if (atEnd()) {
        return fail("unterminated dictionary", frame.open);
      } else if (!startsString(static_cast<unsigned char>(peek()))) {
        return fail("expected a dictionary key", pos_);
      } else {
        if (!parseString(frame.key) || !skipSpace()) return false;
        if (atEnd() || peek() != '=') return fail("expected '=' after a dictionary key", pos_);
        ++pos_;
        want = Want::Value;
        continue;
      }
    } else if (want == Want::ValueOrClose && !atEnd() && peek() == ')') {
      ++pos_;
      value = stack_.back().close();
      stack_.pop_back();
    } else if (atEnd()) {
      if (stack_.empty()) return fail("no value", pos_);
      const Frame& frame = stack_.back();
      return fail(frame.isDictionary ? "unterminated dictionary" : "unterminated array",
                  frame.open);
    } else {
      const char c = peek();
      if (c == '{' || c == '(') {
        if (!pushFrame(c == '{', false)) return false;
        ++pos_;
        want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
        continue;
      }
      if (c == '<') {
        if (!parseData(value)) return false;
      } else if (startsString(static_cast<unsigned char>(c))) {
        std::string text;
        if (!parseString(text)) return false;
        value = Value(std::move(text));
      } else {
        return fail("unexpected character", pos_);
      }
    }

    // A value is complete: hand it to the container it belongs to, closing arrays as they end.
    for (;;) {
      if (stack_.size() == base) {
        result = std::move(value);
        return true;
      }
      Frame& frame = stack_.back();
      if (frame.isDictionary) {
        frame.put(std::move(frame.key), std::move(value));
        frame.key.clear();
        if (!skipSpace()) return false;
        if (atEnd() && !frame.braceless) return fail("unterminated dictionary", frame.open);
        if (atEnd() || peek() != ';') return fail("expected ';' after a dictionary value", pos_);
        ++pos_;
        want = Want::KeyOrClose;
        break;
      }
      frame.array.push_back(std::move(value));
      if (!skipSpace()) return false;
      if (atEnd()) return fail("unterminated array", frame.open);
      if (peek() == ',') {
        ++pos_;
        want = Want::ValueOrClose;
        break;
      }
      if (peek() != ')') return fail("expected ',' or ')' in an array", pos_);
      ++pos_;
      value = frame.close();
      stack_.pop_back();
    }
  }
}

ReadResult TextParser::parse() {
  if (!skipSpace()) return Unexpected(std::move(error_));
  if (atEnd()) return Unexpected(errorAt("no value", pos_));
  Value result;
  bool ok = false;
  if (startsString(static_cast<unsigned char>(peek()))) {
    // A string at the top is either the whole document or the first key of the ".strings" form.
    std::string first;
    if (!parseString(first) || !skipSpace()) return Unexpected(std::move(error_));
    if (!atEnd() && peek() == '=') {
      pos_ = 0;
      if (!pushFrame(true, true)) return Unexpected(std::move(error_));
      // Re-read the first key through the common path so that its checks apply once.
      ok = parseContainers(Want::KeyOrClose, result);
    } else {
      result = Value(std::move(first));
      ok = true;
    }
  } else {
    ok = parseContainers(Want::Value, result);
  }
  if (!ok || !skipSpace()) return Unexpected(std::move(error_));
  if (!atEnd()) return Unexpected(errorAt("trailing characters after the value", pos_));
  return result;
}

// Whether the first meaningful character, after white space and comments, can start a document.
// `unit(i)` gives the i-th code unit.
template <typename UnitAt>
bool startsLikeText(std::size_t count, UnitAt unit) {
  std::size_t i = 0;
  while (i < count) {
    const char32_t c = unit(i);
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < count && unit(i + 1) == '/') {
      for (i += 2; i < count && unit(i) != '\n';) ++i;
      continue;
    }
    if (c == '/' && i + 1 < count && unit(i + 1) == '*') {
      for (i += 2; i + 1 < count && !(unit(i) == '*' && unit(i + 1) == '/');) ++i;
      // An unterminated comment is still this form; the reader reports where it starts.
      if (i + 1 >= count) return true;
      i += 2;
      continue;
    }
    return c == '{' || c == '(' || c == '<' || startsString(c);
  }
  return false;
}

}  // namespace

ReadResult readText(std::span<const std::uint8_t> bytes, const ReadLimits& limits) {
  std::size_t bomSize = 0;
  const Encoding encoding = encodingOf(bytes, bomSize);
  const std::span<const std::uint8_t> body = bytes.subspan(bomSize);

  std::string converted;
  std::string_view text;
  if (encoding == Encoding::Utf8) {
    text = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
    if (const unicode::Utf8Scan scan = unicode::scanUtf8(text); !scan.valid()) {
      return Unexpected(errorAt("invalid UTF-8", bomSize + scan.invalidAt));
    }
  } else {
    auto utf8 = utf16ToUtf8(body, encoding);
    if (!utf8) {
      CodecError error = std::move(utf8).error();
      error.offset += bomSize;
      return Unexpected(std::move(error));
    }
    converted = std::move(*utf8);
    text = converted;
  }

  TextParser parser(text, limits);
  ReadResult result = parser.parse();
  if (!result && result.error().hasOffset) {
    // Report offsets in the bytes the caller gave, not in our UTF-8 view of them.
    CodecError& error = result.error();
    error.offset =
        bomSize + (encoding == Encoding::Utf8 ? error.offset
                                              : utf16SourceOffset(body, encoding, error.offset));
  }
  return result;
}

}  // namespace qb::plist

namespace qb::plist::detail {

bool looksLikeText(std::span<const std::uint8_t> bytes) {
  std::size_t bomSize = 0;
  const Encoding encoding = encodingOf(bytes, bomSize);
  const std::span<const std::uint8_t> body = bytes.subspan(bomSize);
  if (encoding == Encoding::Utf8) {
    return startsLikeText(body.size(), [&](std::size_t i) { return char32_t{body[i]}; });
  }
  return startsLikeText(body.size() / 2,
                        [&](std::size_t i) { return char32_t{unitAt(body, i, encoding)}; });
}

}  // namespace qb::plist::detail
