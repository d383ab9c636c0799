// The XML writer. Two passes over the tree: the first checks that XML can carry every value and
// sizes the output exactly, the second writes into a buffer of that size, so nothing is written
// for a value that fails and nothing is reallocated on the way.
#include <quorbis/foundation/PlistCodec.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/Base64.h"
#include "platform/plist/PlainText.h"
#include "platform/plist/XmlChars.h"
#include "platform/plist/XmlDate.h"

namespace qb::plist {

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
constexpr std::string_view kFooter = "\n</plist>\n";
constexpr std::string_view kUidKey = "CF$UID";

// What each byte of a string costs in the output: 0 itself, kRefused for control characters XML
// cannot carry, kMultiByte for the lead of a UTF-8 sequence (validated), otherwise the length of
// its escape. CR is written as a character reference because a reader turns a literal CR into LF.
constexpr std::uint8_t kRefused = 1;
constexpr std::uint8_t kMultiByte = 0xFF;
constexpr std::array<std::uint8_t, 256> makeEscapes() {
  std::array<std::uint8_t, 256> sizes{};
  for (int c = 0; c < 0x20; ++c) sizes[c] = c == '\t' || c == '\n' ? 0 : kRefused;
  for (int c = 0x80; c < 0x100; ++c) sizes[c] = kMultiByte;
  sizes['&'] = 5;   // &amp;
  sizes['<'] = 4;   // &lt;
  sizes['>'] = 4;   // &gt;
  sizes['\r'] = 5;  // &#13;
  return sizes;
}
constexpr std::array<std::uint8_t, 256> kEscapes = makeEscapes();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of every byte of `v` that is zero.
constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// True when none of the eight bytes in `w` is at or above 0x80, below 0x20, "&", "<" or ">".
constexpr bool plainAscii(std::uint64_t w) {
  const std::uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHigh;
  return ((w & kHigh) | below20 | zeroBytes(w ^ ('&' * kOnes)) | zeroBytes(w ^ ('<' * kOnes)) |
          zeroBytes(w ^ ('>' * kOnes))) == 0;
}

// True when the eight bytes in `w` are four well-formed two-byte UTF-8 characters (U+0080 to
// U+07FF), the whole of most alphabetic scripts.
constexpr bool fourTwoByteChars(std::uint64_t w) {
  // Little-endian byte order: leads 110xxxxx at even bytes, continuations 10xxxxxx at odd ones,
  // and no lead 0xC0 or 0xC1 (overlong).
  return (w & 0xC0E0C0E0C0E0C0E0ULL) == 0x80C080C080C080C0ULL &&
         zeroBytes(((w & 0x00FE00FE00FE00FEULL) ^ 0x00C000C000C000C0ULL) | 0xFF00FF00FF00FF00ULL) ==
             0;
}

// True when none of the eight bytes in `w` is replaced by the second pass.
constexpr bool nothingReplaced(std::uint64_t w) {
  return (zeroBytes(w ^ ('&' * kOnes)) | zeroBytes(w ^ ('<' * kOnes)) |
          zeroBytes(w ^ ('>' * kOnes)) | zeroBytes(w ^ ('\r' * kOnes))) == 0;
}

// The bytes the second pass replaces.
constexpr std::array<bool, 256> makeReplaced() {
  std::array<bool, 256> replaced{};
  replaced['&'] = replaced['<'] = replaced['>'] = replaced['\r'] = true;
  return replaced;
}
constexpr std::array<bool, 256> kReplaced = makeReplaced();

struct EscapeText {
  char text[8];
  std::size_t size;
};

const EscapeText& escapeText(char c) {
  static constexpr EscapeText kAmp{"&amp;", 5}, kLt{"&lt;", 4}, kGt{"&gt;", 4}, kCr{"&#13;", 5};
  switch (c) {
    case '&':
      return kAmp;
    case '<':
      return kLt;
    case '>':
      return kGt;
    default:
      return kCr;
  }
}

// Base64 characters per line of a <data> element at `level`: 76 columns less the indentation (a
// tab counted as eight), never fewer than 16, a whole number of groups.
std::size_t dataLineChars(std::size_t level) {
  const std::size_t indent = level * 8;
  const std::size_t width = indent + 16 < 76 ? 76 - indent : 16;
  return width / 4 * 4;
}

struct DateText {
  char text[20];
};

bool formatDate(const Date& date, DateText& out) {
  const double s = std::floor(date.secondsSinceReference);  // to the whole second, earlier
  if (!std::isfinite(s) || s < static_cast<double>(xml::kFirstSecond) ||
      s > static_cast<double>(xml::kLastSecond)) {
    return false;
  }
  const xml::CivilTime t = xml::civilFromSeconds(static_cast<std::int64_t>(s));
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(t.year);
  two(out.text, year / 100);
  two(out.text + 2, year % 100);
  out.text[4] = '-';
  two(out.text + 5, t.month);
  out.text[7] = '-';
  two(out.text + 8, t.day);
  out.text[10] = 'T';
  two(out.text + 11, t.hour);
  out.text[13] = ':';
  two(out.text + 14, t.minute);
  out.text[16] = ':';
  two(out.text + 17, t.second);
  out.text[19] = 'Z';
  return true;
}

// Shortest text that reads back to the same bits; non-finite values in the spelling every reader
// of this format accepts.
std::string_view formatReal(double d, char (&buf)[32]) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  return {buf, static_cast<std::size_t>(result.ptr - buf)};
}

std::string_view formatInteger(const Integer& i, char (&buf)[32]) {
  const auto result = i.isUnsigned() ? std::to_chars(buf, buf + sizeof buf, i.asUnsigned())
                                     : std::to_chars(buf, buf + sizeof buf, i.asSigned());
  return {buf, static_cast<std::size_t>(result.ptr - buf)};
}

// Pass one: the exact size, or why the value cannot be written.
class Measure {
 public:
  const char* problem = nullptr;
  std::size_t size = 0;

  bool value(const Value& v, std::size_t level) {
    char buf[32];
    switch (v.kind()) {
      case Kind::Null:
        return fail("null cannot be written as XML");
      case Kind::Dictionary: {
        const Dictionary& dict = *v.asDictionary();
        if (!enter(level)) return false;
        if (dict.empty()) {
          size += 7;  // <dict/>
          return true;
        }
        size += 7 + level + 7;  // <dict>\n ... </dict>
        for (const auto& entry : dict) {
          size += 2 * (level + 1) + 5 + 6 + 2;  // two indents, <key></key>, two newlines
          if (!string(entry.key) || !value(entry.value, level + 1)) return false;
        }
        return true;
      }
      case Kind::Array: {
        const Array& array = *v.asArray();
        if (!enter(level)) return false;
        if (array.empty()) {
          size += 8;  // <array/>
          return true;
        }
        size += 8 + level + 8;  // <array>\n ... </array>
        for (const Value& item : array) {
          size += level + 1 + 1;
          if (!value(item, level + 1)) return false;
        }
        return true;
      }
      case Kind::String:
        size += 8 + 9;
        return string(*v.asString());
      case Kind::Data: {
        const std::size_t n = v.asData()->size();
        if (n == 0) {
          size += 13;  // <data></data>
          return true;
        }
        const std::size_t perLine = dataLineChars(level) / 4 * 3;
        const std::size_t lines = (n + perLine - 1) / perLine;
        size += 7 + lines * (level + 1) + base64::encodedLength(n) + level + 7;
        return true;
      }
      case Kind::Integer:
        size += 9 + 10 + formatInteger(*v.asInteger(), buf).size();
        return true;
      case Kind::Real:
        size += 6 + 7 + formatReal(*v.asReal(), buf).size();
        return true;
      case Kind::Boolean:
        size += *v.asBoolean() ? 7 : 8;
        return true;
      case Kind::Date: {
        DateText text;
        if (!formatDate(*v.asDate(), text)) return fail("date outside the years 1 to 9999");
        size += 6 + 20 + 7;
        return true;
      }
      case Kind::Uid: {
        if (!enter(level)) return false;
        char digits[32];
        // <dict>\n, indent <key>CF$UID</key>\n, indent <integer>N</integer>\n, indent </dict>
        size += 7 + (level + 1) + 18 + (level + 1) + 19 +
                formatInteger(Integer::fromUnsigned(v.asUid()->value), digits).size() + 1 + level +
                7;
        return true;
      }
    }
    return fail("unknown value");
  }

  bool string(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    if (const auto growth = detail::xmlTextGrowth(p, s.size())) {
      size += s.size() + *growth;
      escaped.push_back(*growth != 0);
      return true;
    }
    std::size_t extra = 0;
    while (p < end) {
      // Eight bytes at a time where they are plain ASCII or two-byte characters.
      if (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (*p < 0x80 ? plainAscii(w) : fourTwoByteChars(w)) {
          p += 8;
          continue;
        }
      }
      const std::uint8_t e = kEscapes[*p];
      if (e == 0) {
        ++p;
      } else if (e == kMultiByte) {
        const std::size_t n = xml::multiByteXmlChar(p, end);
        if (n == 0) return fail("string holds invalid UTF-8 or a character XML cannot carry");
        p += n;
      } else if (e == kRefused) {
        return fail("string holds a control character XML cannot carry");
      } else {
        extra += e - 1u;
        ++p;
      }
    }
    size += s.size() + extra;
    escaped.push_back(extra != 0);
    return true;
  }

  /// For every string in the order written: whether it needs escapes.
  std::vector<bool> escaped;

 private:
  bool fail(const char* why) {
    problem = why;
    return false;
  }
  bool enter(std::size_t level) {
    if (level + 1 > kMaxDepth) return fail("nesting too deep to write");
    return true;
  }
};

// Pass two: writes what pass one has checked and sized.
class Emit {
 public:
  Emit(char* out, const std::vector<bool>& escaped) : p_(out), escaped_(escaped) {}
  char* end() const { return p_; }

  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void tabs(std::size_t n) {
    std::memset(p_, '\t', n);
    p_ += n;
  }

  void value(const Value& v, std::size_t level) {
    char buf[32];
    switch (v.kind()) {
      case Kind::Null:
        return;
      case Kind::Dictionary: {
        const Dictionary& dict = *v.asDictionary();
        if (dict.empty()) return put("<dict/>");
        put("<dict>\n");
        for (const auto& entry : dict) {
          tabs(level + 1);
          put("<key>");
          string(entry.key);
          put("</key>\n");
          tabs(level + 1);
          value(entry.value, level + 1);
          put("\n");
        }
        tabs(level);
        return put("</dict>");
      }
      case Kind::Array: {
        const Array& array = *v.asArray();
        if (array.empty()) return put("<array/>");
        put("<array>\n");
        for (const Value& item : array) {
          tabs(level + 1);
          value(item, level + 1);
          put("\n");
        }
        tabs(level);
        return put("</array>");
      }
      case Kind::String:
        put("<string>");
        string(*v.asString());
        return put("</string>");
      case Kind::Data:
        return data(*v.asData(), level);
      case Kind::Integer:
        put("<integer>");
        put(formatInteger(*v.asInteger(), buf));
        return put("</integer>");
      case Kind::Real:
        put("<real>");
        put(formatReal(*v.asReal(), buf));
        return put("</real>");
      case Kind::Boolean:
        return put(*v.asBoolean() ? "<true/>" : "<false/>");
      case Kind::Date: {
        DateText text;
        formatDate(*v.asDate(), text);
        put("<date>");
        put({text.text, sizeof text.text});
        return put("</date>");
      }
      case Kind::Uid:
        // The one-key dictionary other writers of this form use for an object reference.
        put("<dict>\n");
        tabs(level + 1);
        put("<key>");
        put(kUidKey);
        put("</key>\n");
        tabs(level + 1);
        put("<integer>");
        put(formatInteger(Integer::fromUnsigned(v.asUid()->value), buf));
        put("</integer>\n");
        tabs(level);
        return put("</dict>");
    }
  }

  void string(std::string_view s) {
    if (!escaped_[next_++]) return put(s);
    // Eight bytes at a time where nothing needs replacing. An escape is stored as a whole word
    // too: it may run up to four bytes past its end, into the end tag that always follows and
    // that is written next.
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
      if (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (nothingReplaced(w)) {
          std::memcpy(p_, &w, 8);
          p_ += 8;
          p += 8;
          continue;
        }
      }
      if (kReplaced[static_cast<unsigned char>(*p)]) {
        const EscapeText& escape = escapeText(*p);
        std::memcpy(p_, escape.text, sizeof escape.text);
        p_ += escape.size;
      } else {
        *p_++ = *p;
      }
      ++p;
    }
  }

  void data(const Data& d, std::size_t level) {
    if (d.empty()) return put("<data></data>");
    put("<data>\n");
    const std::size_t perLine = dataLineChars(level) / 4 * 3;
    std::span<const std::uint8_t> rest = d.bytes();
    while (!rest.empty()) {
      const std::size_t n = std::min(perLine, rest.size());
      tabs(level);
      p_ = base64::encodeTo(rest.first(n), p_);
      *p_++ = '\n';
      rest = rest.subspan(n);
    }
    tabs(level);
    put("</data>");
  }

 private:
  char* p_;
  const std::vector<bool>& escaped_;
  std::size_t next_ = 0;
};

}  // namespace

WriteResult writeXml(const Value& value) {
  Measure measure;
  if (!measure.value(value, 0)) return Unexpected(CodecError{measure.problem, 0, false});
  std::vector<std::uint8_t> out(kHeader.size() + measure.size + kFooter.size());
  Emit emit(reinterpret_cast<char*>(out.data()), measure.escaped);
  emit.put(kHeader);
  emit.value(value, 0);
  emit.put(kFooter);
  if (emit.end() != reinterpret_cast<char*>(out.data() + out.size())) {
    // The two passes disagree: a bug, never a property of the value.
    return Unexpected(CodecError{"internal error: XML size mismatch", 0, false});
  }
  return out;
}

}  // namespace qb::plist
