// The XML reader: a tokenizer made for the subset of XML that property lists use, building the
// value tree as it goes.
//
// What it takes: UTF-8 (with or without a byte-order mark), UTF-16 (by byte-order mark, or by the
// "<" that must start the document), ASCII and ISO-8859-1 when the declaration says so. The
// document type is skipped and never fetched; an internal subset may declare elements, attributes
// and notations but no entity, so no reference can expand. Only the five predefined entities and
// character references are decoded.
//
// What it builds stays proportional to its input: every node costs at least a few input bytes and
// nothing expands, so the only bound it enforces is the nesting depth. Containers are kept on an
// explicit stack, so a deep document cannot exhaust the thread's stack before the depth check.
#include <quorbis/foundation/PlistCodec.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/plist/Base64.h"
#include "platform/plist/Readers.h"
#include "platform/plist/Unicode.h"
#include "platform/plist/XmlChars.h"
#include "platform/plist/XmlDate.h"

namespace qb::plist {

namespace {

using xml::isXmlSpace;

enum class Element : std::uint8_t {
  Plist,
  Dict,
  Key,
  Array,
  String,
  Data,
  Date,
  Integer,
  Real,
  True,
  False,
  Unknown,
};

constexpr std::string_view kElementNames[] = {
    "plist", "dict", "key", "array", "string", "data", "date", "integer", "real", "true", "false",
};

std::string_view nameOf(Element e) {
  return e == Element::Unknown ? std::string_view("?") : kElementNames[static_cast<int>(e)];
}

Element elementNamed(std::string_view name) {
  for (int i = 0; i < static_cast<int>(Element::Unknown); ++i) {
    if (kElementNames[i] == name) return static_cast<Element>(i);
  }
  return Element::Unknown;
}

// Bytes that end a run of plain character data: markup, references, CR (normalised), "]" (to catch
// "]]>"), control characters XML forbids, and the lead bytes of multi-byte UTF-8 (validated).
constexpr std::array<bool, 256> makeTextStops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = c != '\t' && c != '\n';
  for (int c = 0x80; c < 0x100; ++c) stops[c] = true;
  stops['<'] = stops['&'] = stops['\r'] = stops[']'] = true;
  return stops;
}
constexpr std::array<bool, 256> kTextStops = makeTextStops();

// The first byte at or after `p` that `kTextStops` marks, looking sixteen bytes at a time; stops
// short of `end` when fewer than sixteen bytes are left (the caller goes on byte by byte).
inline const char* skipPlainText(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i controlLimit = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                             _mm_cmpeq_epi8(_mm_min_epu8(v, controlLimit), v));
    const __m128i markup = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    // The high bit of each byte marks the bytes of multi-byte characters.
    const int stops = _mm_movemask_epi8(_mm_or_si128(control, markup)) | _mm_movemask_epi8(v);
    if (stops != 0) return p + __builtin_ctz(static_cast<unsigned>(stops));
    p += 16;
  }
#else
  (void)end;
#endif
  return p;
}

// The first byte at or after `p` that ends plain character data: a byte `kTextStops` marks that is
// not the start of a well-formed multi-byte XML character, or `end`. ASCII goes sixteen bytes a
// step; a run of multi-byte characters (and single ASCII bytes between them, such as spaces) is
// checked in place without going back to the wide step for every character.
inline const char* skipCharacterData(const char* p, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  for (;;) {
    u = reinterpret_cast<const unsigned char*>(
        skipPlainText(reinterpret_cast<const char*>(u), end));
    while (u < e) {
      const unsigned char c = *u;
      if (c < 0x80) {
        if (kTextStops[c]) return reinterpret_cast<const char*>(u);
        ++u;
        if (u < e && *u < 0x80) break;  // an ASCII run: back to the wide step
        continue;
      }
      const std::size_t left = static_cast<std::size_t>(e - u);
      // The common leads first: two-byte forms, and three-byte forms whose lead allows any
      // continuation (not E0, ED or EF, which bound the second byte or the last character).
      if (c >= 0xE1 && c <= 0xEC && left >= 3 && ((u[1] | (u[2] << 8)) & 0xC0C0) == 0x8080) {
        u += 3;
      } else if (c >= 0xC2 && c <= 0xDF && left >= 2 && (u[1] & 0xC0) == 0x80) {
        u += 2;
      } else if (const std::size_t n = xml::multiByteXmlChar(u, e); n != 0) {
        u += n;
      } else {
        return reinterpret_cast<const char*>(u);
      }
    }
    if (u >= e) return end;
  }
}

constexpr bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
constexpr bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isXmlSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decimal with an optional sign, or "0x" hexadecimal without one; surrounding white space is
// allowed. Leading zeros are decimal. Anything outside -2^63..2^64-1 is refused, never clamped.
const char* parseInteger(std::string_view text, Integer& out) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return "empty <integer>";
  bool negative = false;
  std::size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint64_t v = 0;
    for (i = 2; i < s.size(); ++i) {
      const char c = s[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return "invalid <integer>";
      }
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return "<integer> out of range";
      v = (v << 4) | digit;
    }
    out = Integer::fromUnsigned(v);
    return nullptr;
  }
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return "invalid <integer>";
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return "invalid <integer>";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return "<integer> out of range";
    }
    v = v * 10 + digit;
  }
  if (negative) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (v > kMinMagnitude) return "<integer> out of range";
    out = v == kMinMagnitude ? Integer(std::numeric_limits<std::int64_t>::min())
                             : Integer(-static_cast<std::int64_t>(v));
  } else {
    out = Integer::fromUnsigned(v);
  }
  return nullptr;
}

// The decimal exponent of the first significant digit of a decimal number that from_chars found
// out of range: above zero it overflowed, otherwise it underflowed.
long decimalMagnitude(std::string_view s) {
  long exponent = 0;
  const std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    }
    if (negative) exponent = -exponent;
    s = s.substr(0, e);
  }
  const std::size_t point = std::min(s.find('.'), s.size());
  const std::size_t first = s.find_first_of("123456789");
  if (first == std::string_view::npos) return -100000;  // all zeros
  const long position =
      first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
  return exponent + position;
}

// What std::from_chars reads (locale-independent), plus a leading "+" and surrounding white space.
// "nan", "inf" and "infinity" in any case; out-of-range magnitudes become infinity or zero, as
// every reader of this format does.
const char* parseReal(std::string_view text, double& out) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return "empty <real>";
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-' || s[0] == '+') return "invalid <real>";
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return "invalid <real>";
  if (ec == std::errc::result_out_of_range) {
    const bool negative = s[0] == '-';
    v = decimalMagnitude(negative ? s.substr(1) : s) > 0 ? std::numeric_limits<double>::infinity()
                                                         : 0.0;
    if (negative) v = -v;
  } else if (ec != std::errc()) {
    return "invalid <real>";
  }
  // One NaN: the sign and payload of a NaN carry nothing here.
  out = std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v;
  return nullptr;
}

// "YYYY-MM-DDTHH:MM:SSZ", or reduced to the day, hour or minute ("2004-10-26Z",
// "2004-10-26T10Z", "2004-10-26T10:33Z"). No fraction, no zone other than "Z", years 0001-9999,
// and only dates that exist.
const char* parseDate(std::string_view s, Date& out) {
  auto digits = [&](std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  constexpr const char* kInvalid = "invalid <date>";
  xml::CivilTime t;
  int year = 0;
  if (!digits(0, 4, year) || s.size() < 11 || s[4] != '-' || !digits(5, 2, t.month) ||
      s[7] != '-' || !digits(8, 2, t.day)) {
    return kInvalid;
  }
  t.year = year;
  std::size_t at = 10;
  int* const fields[] = {&t.hour, &t.minute, &t.second};
  const char separators[] = {'T', ':', ':'};
  for (int f = 0; f < 3 && at < s.size() && s[at] != 'Z'; ++f) {
    if (s[at] != separators[f] || !digits(at + 1, 2, *fields[f])) return kInvalid;
    at += 3;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return kInvalid;
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > xml::daysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return "<date> out of range";
  }
  out.secondsSinceReference = static_cast<double>(xml::secondsSinceReference(t));
  return nullptr;
}

// Room for decoded data. Large blocks get pages of their own, returned to the system when the value
// goes: kept in the allocator's heap, blocks of a few hundred kilobytes freed and allocated again
// from one document to the next fragment it and hold memory long after. The room is a bound
// (wrapped base64 carries white space), and untouched pages cost nothing.
std::shared_ptr<std::uint8_t[]> allocateBytes(std::size_t n) {
  constexpr std::size_t kOwnPagesFrom = 256 * 1024;
  if (n >= kOwnPagesFrom) {
    void* pages = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages != MAP_FAILED) {
      return std::shared_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(pages),
                                             [n](std::uint8_t* p) { ::munmap(p, n); });
    }
  }
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[n]);
}

// A dictionary's keys by hash, built once a dictionary grows past a few entries, so repeated keys
// are found in constant time and ten thousand keys do not cost a hundred million comparisons. It
// refers to entries by index, which survives the entry vector moving.
class KeyIndex {
 public:
  static constexpr std::size_t kProbe = std::numeric_limits<std::size_t>::max();

  explicit KeyIndex(const Dictionary& dict)
      : dict_(&dict), set_(dict.size() * 2, Hash{this}, Equal{this}) {
    for (std::size_t i = 0; i < dict.size(); ++i) set_.insert(i);
  }
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  /// The index of `key` in `dict`, or kProbe.
  std::size_t find(const Dictionary& dict, const std::string& key) {
    dict_ = &dict;
    probe_ = &key;
    const auto it = set_.find(kProbe);
    return it == set_.end() ? kProbe : *it;
  }
  /// Records that the entry at `index` of `dict` is new.
  void added(const Dictionary& dict, std::size_t index) {
    dict_ = &dict;
    set_.insert(index);
  }

 private:
  std::string_view keyAt(std::size_t i) const {
    return i == kProbe ? std::string_view(*probe_) : std::string_view((dict_->begin() + i)->key);
  }
  struct Hash {
    const KeyIndex* owner;
    std::size_t operator()(std::size_t i) const {
      return std::hash<std::string_view>{}(owner->keyAt(i));
    }
  };
  struct Equal {
    const KeyIndex* owner;
    bool operator()(std::size_t a, std::size_t b) const {
      return owner->keyAt(a) == owner->keyAt(b);
    }
  };

  const Dictionary* dict_;
  const std::string* probe_ = nullptr;
  std::unordered_set<std::size_t, Hash, Equal> set_;
};

// A dictionary or array being filled.
struct Frame {
  Element element = Element::Array;
  bool hasKey = false;
  Array array;
  Dictionary dict;
  std::string key;
  std::unique_ptr<KeyIndex> index;
};

struct StartTag {
  Element element = Element::Unknown;
  bool empty = false;  // "<x/>"
  const char* at = nullptr;
  std::string_view name;
};

enum class Source : std::uint8_t {
  Utf8,          // no byte-order mark: the declaration may name another ASCII-based encoding
  Utf8WithMark,  // a UTF-8 byte-order mark was seen
  Utf16,         // converted from UTF-16
  Latin1,        // converted from ISO-8859-1, as the declaration said
};

class Parser {
 public:
  Parser(std::string_view text, const ReadLimits& limits, Source source)
      : begin_(text.data()),
        p_(begin_),
        end_(begin_ + text.size()),
        limits_(limits),
        source_(source) {}

  bool run(Value& out);
  /// The declaration named ISO-8859-1: the caller converts and parses again.
  bool wantsLatin1() const { return wantsLatin1_; }
  CodecError error() const;

 private:
  bool fail(const char* at, std::string message) {
    if (errorMessage_.empty()) {
      errorAt_ = at;
      errorMessage_ = std::move(message);
    }
    return false;
  }
  bool startsWith(const char* p, std::string_view s) const {
    return static_cast<std::size_t>(end_ - p) >= s.size() &&
           std::memcmp(p, s.data(), s.size()) == 0;
  }
  bool skipSpace() {
    const char* const start = p_;
    while (p_ < end_ && isXmlSpace(static_cast<unsigned char>(*p_))) ++p_;
    return p_ != start;
  }
  // Steps over one character that XML allows, validating it.
  bool stepChar(const char*& p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return fail(p, "control character not allowed in XML");
      }
      ++p;
      return true;
    }
    const std::size_t n = xml::multiByteXmlChar(reinterpret_cast<const unsigned char*>(p),
                                                reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return fail(p, "invalid UTF-8, or a character XML does not allow");
    p += n;
    return true;
  }
  std::string_view readName();

  bool parseDeclaration();
  bool checkEncoding(std::string_view label, const char* at);
  bool parseDoctype();
  bool skipComment();
  bool skipProcessingInstruction();
  bool skipMisc(bool allowDoctype);
  bool readStartTag(StartTag& tag);
  bool readEndTag(Element expected);
  bool readReference(std::string& out);
  bool readCdata(std::string& out);
  bool readText(Element element, std::string_view& text);
  bool nextInContainer(Element container, StartTag& tag, bool& ended);
  bool parseRoot(Value& out);
  bool parseValue(const StartTag& first, Value& out);
  bool parseLeaf(const StartTag& tag, Value& out);
  bool readKey(const StartTag& tag, std::string& key);
  bool openContainer(const StartTag& tag);
  bool deliver(Value value);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const ReadLimits& limits_;
  const Source source_;
  bool wantsLatin1_ = false;
  const char* errorAt_ = nullptr;
  std::string errorMessage_;
  std::string buffer_;  // text that could not be taken straight from the input
  std::vector<Frame> stack_;
  std::vector<std::string_view> attributeNames_;
};

CodecError Parser::error() const {
  const char* at = errorAt_ == nullptr ? end_ : errorAt_;
  std::size_t line = 1, column = 1;
  for (const char* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      ++column;  // characters, not bytes, so the column holds for every input encoding
    }
  }
  CodecError e;
  e.message =
      errorMessage_ + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  // Offsets are only meaningful when the text is the caller's bytes.
  if (source_ == Source::Utf8 || source_ == Source::Utf8WithMark) {
    e.offset = static_cast<std::size_t>(at - begin_) + (source_ == Source::Utf8WithMark ? 3 : 0);
    e.hasOffset = true;
  }
  return e;
}

std::string_view Parser::readName() {
  const char* const start = p_;
  if (p_ >= end_ || !isNameStart(static_cast<unsigned char>(*p_))) return {};
  while (p_ < end_ && isNameChar(static_cast<unsigned char>(*p_))) {
    if (static_cast<unsigned char>(*p_) >= 0x80) {
      if (!stepChar(p_)) return {};
    } else {
      ++p_;
    }
  }
  return {start, static_cast<std::size_t>(p_ - start)};
}

bool Parser::checkEncoding(std::string_view label, const char* at) {
  const bool utf8 = equalsIgnoringCase(label, "UTF-8");
  const bool utf16 = equalsIgnoringCase(label, "UTF-16") || equalsIgnoringCase(label, "UTF-16LE") ||
                     equalsIgnoringCase(label, "UTF-16BE");
  const bool ascii = equalsIgnoringCase(label, "US-ASCII") || equalsIgnoringCase(label, "ASCII");
  const bool latin1 = equalsIgnoringCase(label, "ISO-8859-1") ||
                      equalsIgnoringCase(label, "LATIN1") ||
                      equalsIgnoringCase(label, "ISO_8859-1");
  switch (source_) {
    case Source::Utf16:
      if (utf16) return true;
      break;
    case Source::Utf8WithMark:
      if (utf8) return true;
      break;
    case Source::Latin1:
      if (latin1) return true;
      break;
    case Source::Utf8:
      if (utf8) return true;
      if (latin1) {
        wantsLatin1_ = true;
        return false;
      }
      if (ascii) {
        for (const char* p = begin_; p < end_; ++p) {
          if (static_cast<unsigned char>(*p) >= 0x80)
            return fail(p, "non-ASCII byte in an ASCII document");
        }
        return true;
      }
      if (utf16) return fail(at, "declared UTF-16, but the document is not UTF-16");
      break;
  }
  if (utf8 || utf16 || ascii || latin1) {
    return fail(at, "the declared encoding \"" + std::string(label) +
                        "\" does not match the document's byte-order mark");
  }
  const bool printable =
      std::all_of(label.begin(), label.end(), [](char c) { return c > ' ' && c < 0x7F; });
  return fail(at, printable ? "unsupported encoding \"" + std::string(label) + "\""
                            : std::string("unsupported encoding"));
}

// <?xml version="1.x" encoding="..." standalone="yes|no"?>, the pseudo-attributes in that order.
bool Parser::parseDeclaration() {
  const char* const start = p_;
  p_ += 5;       // "<?xml"
  int next = 0;  // 0 version, 1 encoding, 2 standalone
  for (;;) {
    const bool spaced = skipSpace();
    if (startsWith(p_, "?>")) {
      p_ += 2;
      break;
    }
    if (!spaced) return fail(p_, "malformed XML declaration");
    const char* const at = p_;
    const std::string_view name = readName();
    skipSpace();
    if (p_ >= end_ || *p_ != '=') return fail(p_, "malformed XML declaration");
    ++p_;
    skipSpace();
    if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return fail(p_, "malformed XML declaration");
    const char quote = *p_++;
    const char* const valueStart = p_;
    while (p_ < end_ && *p_ != quote) {
      if (*p_ == '<' || *p_ == '>' || *p_ == '\n') return fail(p_, "malformed XML declaration");
      ++p_;
    }
    if (p_ >= end_) return fail(start, "unterminated XML declaration");
    const std::string_view value(valueStart, static_cast<std::size_t>(p_ - valueStart));
    ++p_;
    if (name == "version" && next == 0) {
      if (value.size() < 3 || value.substr(0, 2) != "1." ||
          value.substr(2).find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(valueStart, "unsupported XML version \"" + std::string(value) + "\"");
      }
      next = 1;
    } else if (name == "encoding" && next == 1) {
      if (!checkEncoding(value, valueStart)) return false;
      next = 2;
    } else if (name == "standalone" && next >= 1 && next <= 2) {
      if (value != "yes" && value != "no") return fail(valueStart, "malformed XML declaration");
      next = 3;
    } else {
      return fail(at, "malformed XML declaration");
    }
  }
  if (next == 0) return fail(start, "the XML declaration has no version");
  return true;
}

// <!DOCTYPE name ExternalID? [internal subset]? >. The external identifier is never resolved. The
// internal subset may hold element, attribute-list and notation declarations, comments and
// processing instructions; an entity declaration or a parameter-entity reference is refused, so no
// reference in the document can ever expand.
bool Parser::parseDoctype() {
  const char* const start = p_;
  p_ += 9;  // "<!DOCTYPE"
  auto skipQuoted = [&]() {
    const char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
      if (!stepChar(p_)) return false;
    }
    if (p_ >= end_) return fail(start, "unterminated DOCTYPE");
    ++p_;
    return true;
  };
  if (!skipSpace() || readName().empty()) return fail(p_, "malformed DOCTYPE");
  for (;;) {
    skipSpace();
    if (p_ >= end_) return fail(start, "unterminated DOCTYPE");
    const char c = *p_;
    if (c == '>') {
      ++p_;
      return true;
    }
    if (c == '"' || c == '\'') {
      if (!skipQuoted()) return false;
    } else if (c == '[') {
      ++p_;
      for (;;) {
        skipSpace();
        if (p_ >= end_) return fail(start, "unterminated DOCTYPE");
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (startsWith(p_, "<!--")) {
          if (!skipComment()) return false;
        } else if (startsWith(p_, "<?")) {
          if (!skipProcessingInstruction()) return false;
        } else if (startsWith(p_, "<!ENTITY")) {
          return fail(p_, "entity declarations are not allowed");
        } else if (startsWith(p_, "<!ELEMENT") || startsWith(p_, "<!ATTLIST") ||
                   startsWith(p_, "<!NOTATION")) {
          while (p_ < end_ && *p_ != '>') {
            if (*p_ == '"' || *p_ == '\'') {
              if (!skipQuoted()) return false;
            } else if (*p_ == '%') {
              return fail(p_, "parameter entity references are not allowed");
            } else if (!stepChar(p_)) {
              return false;
            }
          }
          if (p_ >= end_) return fail(start, "unterminated DOCTYPE");
          ++p_;
        } else if (*p_ == '%') {
          return fail(p_, "parameter entity references are not allowed");
        } else {
          return fail(p_, "malformed DOCTYPE");
        }
      }
    } else if (isNameStart(static_cast<unsigned char>(c))) {
      const std::string_view keyword = readName();
      if (keyword != "SYSTEM" && keyword != "PUBLIC") return fail(p_, "malformed DOCTYPE");
    } else {
      return fail(p_, "malformed DOCTYPE");
    }
  }
}

bool Parser::skipComment() {
  const char* const start = p_;
  const char* p = p_ + 4;  // "<!--"
  for (;;) {
    if (p >= end_) return fail(start, "unterminated comment");
    if (*p == '-' && end_ - p >= 2 && p[1] == '-') {
      if (end_ - p >= 3 && p[2] == '>') {
        p_ = p + 3;
        return true;
      }
      return fail(p, "\"--\" inside a comment");
    }
    if (!stepChar(p)) return false;
  }
}

bool Parser::skipProcessingInstruction() {
  const char* const start = p_;
  p_ += 2;
  const std::string_view target = readName();
  if (target.empty()) return fail(start, "malformed processing instruction");
  if (equalsIgnoringCase(target, "xml")) {
    return fail(start, "the XML declaration must come first in the document");
  }
  const char* p = p_;
  for (;;) {
    if (p >= end_) return fail(start, "unterminated processing instruction");
    if (*p == '?' && end_ - p >= 2 && p[1] == '>') {
      p_ = p + 2;
      return true;
    }
    if (!stepChar(p)) return false;
  }
}

// White space, comments and processing instructions between the declaration, the document type,
// the root element and the end.
bool Parser::skipMisc(bool allowDoctype) {
  bool sawDoctype = false;
  for (;;) {
    skipSpace();
    if (startsWith(p_, "<!--")) {
      if (!skipComment()) return false;
    } else if (startsWith(p_, "<?")) {
      if (!skipProcessingInstruction()) return false;
    } else if (startsWith(p_, "<!DOCTYPE")) {
      if (!allowDoctype || sawDoctype) return fail(p_, "misplaced DOCTYPE");
      if (!parseDoctype()) return false;
      sawDoctype = true;
    } else {
      return true;
    }
  }
}

bool Parser::readStartTag(StartTag& tag) {
  tag.at = p_;
  ++p_;  // "<"
  // Nearly every tag of a document is one of ours with nothing inside: "<key>", "<true/>".
  // Recognise those directly; anything else (attributes, blanks, other names) goes the long way.
  for (int i = 0; i < static_cast<int>(Element::Unknown); ++i) {
    const std::string_view name = kElementNames[i];
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    if (left <= name.size() || std::memcmp(p_, name.data(), name.size()) != 0) continue;
    const char next = p_[name.size()];
    if (next == '>') {
      p_ += name.size() + 1;
      tag.empty = false;
    } else if (next == '/' && left > name.size() + 1 && p_[name.size() + 1] == '>') {
      p_ += name.size() + 2;
      tag.empty = true;
    } else {
      break;
    }
    tag.name = name;
    tag.element = static_cast<Element>(i);
    return true;
  }
  tag.name = readName();
  if (tag.name.empty()) return errorMessage_.empty() ? fail(tag.at, "malformed tag") : false;
  tag.element = elementNamed(tag.name);
  attributeNames_.clear();
  for (;;) {
    const bool spaced = skipSpace();
    if (p_ >= end_) return fail(tag.at, "unterminated tag <" + std::string(tag.name) + ">");
    if (*p_ == '>') {
      ++p_;
      tag.empty = false;
      return true;
    }
    if (*p_ == '/') {
      if (end_ - p_ >= 2 && p_[1] == '>') {
        p_ += 2;
        tag.empty = true;
        return true;
      }
      return fail(p_, "malformed tag <" + std::string(tag.name) + ">");
    }
    // An attribute: checked for form, then ignored (only <plist version> is conventional).
    const char* const at = p_;
    const std::string_view name = spaced ? readName() : std::string_view();
    if (name.empty()) return fail(at, "malformed tag <" + std::string(tag.name) + ">");
    for (const std::string_view seen : attributeNames_) {
      if (seen == name) return fail(at, "duplicate attribute \"" + std::string(name) + "\"");
    }
    attributeNames_.push_back(name);
    skipSpace();
    if (p_ >= end_ || *p_ != '=') return fail(p_, "malformed attribute");
    ++p_;
    skipSpace();
    if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return fail(p_, "malformed attribute");
    const char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
      if (*p_ == '<') return fail(p_, "\"<\" in an attribute value");
      if (*p_ == '&') {
        buffer_.clear();
        if (!readReference(buffer_)) return false;
      } else if (!stepChar(p_)) {
        return false;
      }
    }
    if (p_ >= end_) return fail(at, "unterminated attribute value");
    ++p_;
  }
}

bool Parser::readEndTag(Element expected) {
  const char* const at = p_;
  p_ += 2;  // "</"
  if (expected != Element::Unknown) {
    const std::string_view name = nameOf(expected);
    if (static_cast<std::size_t>(end_ - p_) > name.size() &&
        std::memcmp(p_, name.data(), name.size()) == 0 && p_[name.size()] == '>') {
      p_ += name.size() + 1;
      return true;
    }
  }
  const std::string_view name = readName();
  skipSpace();
  if (name.empty() || p_ >= end_ || *p_ != '>') return fail(at, "malformed end tag");
  ++p_;
  if (name != nameOf(expected)) {
    return fail(at, "end tag </" + std::string(name) + "> does not close <" +
                        std::string(nameOf(expected)) + ">");
  }
  return true;
}

// "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#N;" and "&#xH;" for characters XML allows.
bool Parser::readReference(std::string& out) {
  const char* const at = p_;
  const char* p = p_ + 1;
  if (p < end_ && *p == '#') {
    ++p;
    const bool hex = p < end_ && *p == 'x';
    if (hex) ++p;
    std::uint32_t c = 0;
    const char* const digits = p;
    for (; p < end_ && *p != ';'; ++p) {
      unsigned d;
      if (*p >= '0' && *p <= '9') {
        d = static_cast<unsigned>(*p - '0');
      } else if (hex && *p >= 'a' && *p <= 'f') {
        d = static_cast<unsigned>(*p - 'a' + 10);
      } else if (hex && *p >= 'A' && *p <= 'F') {
        d = static_cast<unsigned>(*p - 'A' + 10);
      } else {
        return fail(at, "malformed character reference");
      }
      c = std::min<std::uint32_t>(c * (hex ? 16 : 10) + d, 0x110000);  // saturate past the range
    }
    if (p >= end_ || p == digits) return fail(at, "malformed character reference");
    if (!xml::isXmlChar(c))
      return fail(at, "character reference to a character XML does not allow");
    unicode::appendCodePoint(c, out);
    p_ = p + 1;
    return true;
  }
  const char* const name = p;
  while (p < end_ && p - name < 8 && *p != ';' && isNameChar(static_cast<unsigned char>(*p))) ++p;
  if (p >= end_ || *p != ';' || p == name) return fail(at, "malformed entity reference");
  const std::string_view entity(name, static_cast<std::size_t>(p - name));
  char c;
  if (entity == "amp") {
    c = '&';
  } else if (entity == "lt") {
    c = '<';
  } else if (entity == "gt") {
    c = '>';
  } else if (entity == "quot") {
    c = '"';
  } else if (entity == "apos") {
    c = '\'';
  } else {
    return fail(at, "unknown entity &" + std::string(entity) + ";");
  }
  out.push_back(c);
  p_ = p + 1;
  return true;
}

bool Parser::readCdata(std::string& out) {
  const char* const start = p_;
  const char* p = p_ + 9;  // "<![CDATA["
  const char* run = p;
  for (;;) {
    if (p >= end_) return fail(start, "unterminated CDATA section");
    if (*p == ']' && end_ - p >= 3 && p[1] == ']' && p[2] == '>') {
      out.append(run, static_cast<std::size_t>(p - run));
      p_ = p + 3;
      return true;
    }
    if (*p == '\r') {
      out.append(run, static_cast<std::size_t>(p - run));
      out.push_back('\n');
      ++p;
      if (p < end_ && *p == '\n') ++p;
      run = p;
    } else if (!stepChar(p)) {
      return false;
    }
  }
}

// The character data of a leaf element up to its end tag, which it consumes. `text` points into
// the input when nothing needed decoding, otherwise into buffer_.
bool Parser::readText(Element element, std::string_view& text) {
  const char* start = p_;
  const char* p = p_;
  bool buffered = false;
  auto flush = [&](const char* upto) {
    if (!buffered) {
      buffer_.clear();
      buffered = true;
    }
    buffer_.append(start, static_cast<std::size_t>(upto - start));
  };
  for (;;) {
    // Plain ASCII and well-formed multi-byte characters, the bulk of any text.
    p = skipCharacterData(p, end_);
    if (p >= end_) return fail(start, "unterminated <" + std::string(nameOf(element)) + ">");
    switch (*p) {
      case '<':
        if (end_ - p >= 2 && p[1] == '/') {
          if (buffered) {
            flush(p);
            text = buffer_;
          } else {
            text = std::string_view(start, static_cast<std::size_t>(p - start));
          }
          p_ = p;
          return readEndTag(element);
        }
        flush(p);
        p_ = p;
        if (startsWith(p, "<!--")) {
          if (!skipComment()) return false;
        } else if (startsWith(p, "<![CDATA[")) {
          if (!readCdata(buffer_)) return false;
        } else if (startsWith(p, "<?")) {
          if (!skipProcessingInstruction()) return false;
        } else {
          return fail(p, "markup inside <" + std::string(nameOf(element)) + ">");
        }
        p = start = p_;
        break;
      case '&':
        flush(p);
        p_ = p;
        if (!readReference(buffer_)) return false;
        p = start = p_;
        break;
      case '\r':
        // Line ends become LF, as XML requires: CR LF and a lone CR alike.
        flush(p);
        buffer_.push_back('\n');
        ++p;
        if (p < end_ && *p == '\n') ++p;
        start = p;
        break;
      case ']':
        if (end_ - p >= 3 && p[1] == ']' && p[2] == '>') return fail(p, "\"]]>\" in text");
        ++p;
        break;
      default:
        if (!stepChar(p)) return false;
        break;
    }
  }
}

// The next element inside a container, or its end tag (`ended`). Only white space, comments and
// processing instructions may stand between them.
bool Parser::nextInContainer(Element container, StartTag& tag, bool& ended) {
  for (;;) {
    skipSpace();
    if (p_ >= end_) return fail(p_, "unterminated <" + std::string(nameOf(container)) + ">");
    if (*p_ != '<') return fail(p_, "text inside <" + std::string(nameOf(container)) + ">");
    if (end_ - p_ >= 2 && p_[1] == '/') {
      ended = true;
      return readEndTag(container);
    }
    if (startsWith(p_, "<!--")) {
      if (!skipComment()) return false;
    } else if (startsWith(p_, "<?")) {
      if (!skipProcessingInstruction()) return false;
    } else if (end_ - p_ >= 2 && p_[1] == '!') {
      return fail(p_, "unexpected markup inside <" + std::string(nameOf(container)) + ">");
    } else {
      ended = false;
      return readStartTag(tag);
    }
  }
}

bool Parser::readKey(const StartTag& tag, std::string& key) {
  if (tag.empty) {
    key.clear();
    return true;
  }
  std::string_view text;
  if (!readText(Element::Key, text)) return false;
  key.assign(text);
  return true;
}

// Base64 text to a data value; nothing on failure.
std::optional<Data> decodeData(std::string_view text, base64::DecodeError& error) {
  const std::size_t bound = base64::decodedLengthBound(text.size());
  std::uint8_t none = 0;  // with no room for a byte nothing is written
  std::shared_ptr<std::uint8_t[]> bytes = bound == 0 ? nullptr : allocateBytes(bound);
  auto decoded = base64::decodeTo(text, bytes ? bytes.get() : &none);
  if (!decoded) {
    error = decoded.error();
    return std::nullopt;
  }
  if (*decoded == 0) return Data();
  const std::span<const std::uint8_t> view(bytes.get(), *decoded);
  return Data(std::shared_ptr<const void>(std::move(bytes)), view);
}

bool Parser::parseLeaf(const StartTag& tag, Value& out) {
  base64::DecodeError dataError;
  if (tag.element == Element::Data && !tag.empty) {
    // The common case, plain base64 up to the end tag, goes straight to the decoder, which
    // refuses every byte that is not base64 or white space. Anything else (a reference, a
    // comment, a byte XML forbids) takes the general path below, which also names the fault.
    const auto* lt =
        static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
    if (lt != nullptr && startsWith(lt, "</data")) {
      if (auto data = decodeData({p_, static_cast<std::size_t>(lt - p_)}, dataError)) {
        p_ = lt;
        if (!readEndTag(Element::Data)) return false;
        out = Value(std::move(*data));
        return true;
      }
    }
  }
  std::string_view text;
  if (!tag.empty && !readText(tag.element, text)) return false;
  const char* problem = nullptr;
  switch (tag.element) {
    case Element::String:
      out = Value(std::string(text));
      return true;
    case Element::Data: {
      auto data = decodeData(text, dataError);
      if (!data) return fail(tag.at, std::string(dataError.reason) + " in <data>");
      out = Value(std::move(*data));
      return true;
    }
    case Element::Integer: {
      Integer i;
      problem = parseInteger(text, i);
      if (problem == nullptr) out = Value(i);
      break;
    }
    case Element::Real: {
      double d = 0;
      problem = parseReal(text, d);
      if (problem == nullptr) out = Value(d);
      break;
    }
    case Element::Date: {
      Date d;
      problem = parseDate(text, d);
      if (problem == nullptr) out = Value(d);
      break;
    }
    case Element::True:
    case Element::False:
      if (!trimSpace(text).empty()) {
        problem = tag.element == Element::True ? "text inside <true/>" : "text inside <false/>";
      } else {
        out = Value(tag.element == Element::True);
      }
      break;
    default:
      problem = "not a value";
      break;
  }
  if (problem != nullptr) {
    std::string message = problem;
    // Show the offending text when it is short enough to help.
    const std::string_view shown = trimSpace(text);
    if (!shown.empty() && shown.size() <= 40 && tag.element != Element::True &&
        tag.element != Element::False) {
      message += ": \"" + std::string(shown) + "\"";
    }
    return fail(tag.at, std::move(message));
  }
  return true;
}

bool Parser::openContainer(const StartTag& tag) {
  if (stack_.size() + 1 > limits_.maxDepth) {
    return fail(tag.at, "nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }
  if (tag.empty) {
    return deliver(tag.element == Element::Dict ? Value(Dictionary()) : Value(Array()));
  }
  Frame& frame = stack_.emplace_back();
  frame.element = tag.element;
  return true;
}

// Hands a finished value to the container on top of the stack.
bool Parser::deliver(Value value) {
  Frame& top = stack_.back();
  if (top.element == Element::Array) {
    top.array.push_back(std::move(value));
    return true;
  }
  // A repeated key: the last value wins and the key keeps its first place.
  constexpr std::size_t kIndexFrom = 16;
  top.hasKey = false;
  Dictionary& dict = top.dict;
  if (top.index) {
    const std::size_t found = top.index->find(dict, top.key);
    if (found != KeyIndex::kProbe) {
      (dict.begin() + static_cast<std::ptrdiff_t>(found))->value = std::move(value);
      return true;
    }
  } else {
    for (auto& entry : dict) {
      if (entry.key == top.key) {
        entry.value = std::move(value);
        return true;
      }
    }
  }
  dict.appendUnique(std::move(top.key), std::move(value));
  top.key.clear();
  if (top.index) {
    top.index->added(dict, dict.size() - 1);
  } else if (dict.size() >= kIndexFrom) {
    top.index = std::make_unique<KeyIndex>(dict);
  }
  return true;
}

bool Parser::parseValue(const StartTag& first, Value& out) {
  switch (first.element) {
    case Element::Dict:
    case Element::Array:
      break;
    case Element::Key:
      return fail(first.at, "<key> outside a dictionary");
    case Element::Plist:
      return fail(first.at, "<plist> inside a value");
    case Element::Unknown:
      return fail(first.at, "unknown element <" + std::string(first.name) + ">");
    default:
      return parseLeaf(first, out);
  }
  stack_.clear();
  if (first.empty) {
    if (limits_.maxDepth == 0) return fail(first.at, "nesting deeper than 0 levels");
    out = first.element == Element::Dict ? Value(Dictionary()) : Value(Array());
    return true;
  }
  if (!openContainer(first)) return false;
  StartTag tag;
  for (;;) {
    const Element container = stack_.back().element;
    bool ended = false;
    if (!nextInContainer(container, tag, ended)) return false;
    if (ended) {
      Frame& top = stack_.back();
      if (top.hasKey) return fail(p_, "key \"" + top.key + "\" has no value");
      Value done =
          container == Element::Dict ? Value(std::move(top.dict)) : Value(std::move(top.array));
      stack_.pop_back();
      if (stack_.empty()) {
        out = std::move(done);
        return true;
      }
      if (!deliver(std::move(done))) return false;
      continue;
    }
    if (container == Element::Dict && !stack_.back().hasKey) {
      if (tag.element != Element::Key) {
        return fail(tag.at, tag.element == Element::Unknown
                                ? "unknown element <" + std::string(tag.name) + ">"
                                : "<" + std::string(tag.name) + "> in a dictionary without a key");
      }
      if (!readKey(tag, stack_.back().key)) return false;
      stack_.back().hasKey = true;
      continue;
    }
    switch (tag.element) {
      case Element::Dict:
      case Element::Array:
        if (!openContainer(tag)) return false;
        break;
      case Element::Key:
        return fail(tag.at, container == Element::Dict ? "two keys in a row"
                                                       : "<key> outside a dictionary");
      case Element::Plist:
        return fail(tag.at, "<plist> inside a value");
      case Element::Unknown:
        return fail(tag.at, "unknown element <" + std::string(tag.name) + ">");
      default: {
        Value leaf;
        if (!parseLeaf(tag, leaf) || !deliver(std::move(leaf))) return false;
        break;
      }
    }
  }
}

// The root: <plist> holding exactly one value, or a bare value.
bool Parser::parseRoot(Value& out) {
  if (p_ >= end_) return fail(p_, "no root element");
  if (*p_ != '<' || end_ - p_ < 2 || !isNameStart(static_cast<unsigned char>(p_[1]))) {
    return fail(p_, "text before the root element");
  }
  StartTag tag;
  if (!readStartTag(tag)) return false;
  if (tag.element != Element::Plist) return parseValue(tag, out);
  if (tag.empty) return fail(tag.at, "<plist> holds no value");
  bool haveValue = false;
  for (;;) {
    StartTag inner;
    bool ended = false;
    if (!nextInContainer(Element::Plist, inner, ended)) return false;
    if (ended) break;
    if (haveValue) return fail(inner.at, "more than one value in <plist>");
    if (!parseValue(inner, out)) return false;
    haveValue = true;
  }
  if (!haveValue) return fail(tag.at, "<plist> holds no value");
  return true;
}

bool Parser::run(Value& out) {
  if (startsWith(p_, "<?xml") && end_ - p_ > 5 &&
      (isXmlSpace(static_cast<unsigned char>(p_[5])) || p_[5] == '?')) {
    if (!parseDeclaration()) return false;
  }
  if (!skipMisc(/*allowDoctype=*/true) || !parseRoot(out) || !skipMisc(/*allowDoctype=*/false)) {
    return false;
  }
  if (p_ != end_) return fail(p_, "content after the root element");
  return true;
}

std::string latin1ToUtf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (const std::uint8_t b : in) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

enum class Utf16 : std::uint8_t { No, LittleEndian, BigEndian };

// UTF-16 by its byte-order mark, or by the "<" every XML document starts with.
Utf16 utf16Form(std::span<const std::uint8_t> b, std::size_t& skip) {
  skip = 0;
  if (b.size() >= 2) {
    if (b[0] == 0xFF && b[1] == 0xFE) return skip = 2, Utf16::LittleEndian;
    if (b[0] == 0xFE && b[1] == 0xFF) return skip = 2, Utf16::BigEndian;
    if (b[0] == '<' && b[1] == 0) return Utf16::LittleEndian;
    if (b[0] == 0 && b[1] == '<') return Utf16::BigEndian;
  }
  return Utf16::No;
}

ReadResult parseText(std::string_view text, const ReadLimits& limits, Source source,
                     std::span<const std::uint8_t> original) {
  Value value;
  Parser parser(text, limits, source);
  if (parser.run(value)) return value;
  if (parser.wantsLatin1()) {
    const std::string converted = latin1ToUtf8(original);
    Parser again(converted, limits, Source::Latin1);
    if (again.run(value)) return value;
    return Unexpected(again.error());
  }
  return Unexpected(parser.error());
}

}  // namespace

ReadResult readXml(std::span<const std::uint8_t> bytes, const ReadLimits& limits) {
  std::size_t skip = 0;
  const Utf16 form = utf16Form(bytes, skip);
  if (form != Utf16::No) {
    std::string converted;
    converted.reserve(bytes.size() / 2 + bytes.size() / 4);
    const auto order =
        form == Utf16::BigEndian ? unicode::ByteOrder::BigEndian : unicode::ByteOrder::LittleEndian;
    if (!unicode::appendUtf16AsUtf8(bytes.subspan(skip), order, converted)) {
      return Unexpected(
          CodecError{"invalid UTF-16 (an odd length or an unpaired surrogate)", 0, false});
    }
    return parseText(converted, limits, Source::Utf16, {});
  }
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    const auto rest = bytes.subspan(3);
    return parseText({reinterpret_cast<const char*>(rest.data()), rest.size()}, limits,
                     Source::Utf8WithMark, rest);
  }
  return parseText({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, limits,
                   Source::Utf8, bytes);
}

namespace detail {

namespace {
bool looksLikeXmlText(std::string_view s) {
  while (!s.empty() && isXmlSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<!--")) return true;
  if (!s.starts_with('<')) return false;
  // A bare value's element. None of these names is made of hexadecimal digits alone, so none can
  // be the start of the text form's "<0fbd...>" data.
  s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && s[n] >= 'a' && s[n] <= 'z') ++n;
  if (n == s.size() ||
      !(isXmlSpace(static_cast<unsigned char>(s[n])) || s[n] == '>' || s[n] == '/')) {
    return false;
  }
  return elementNamed(s.substr(0, n)) != Element::Unknown;
}
}  // namespace

bool looksLikeXml(std::span<const std::uint8_t> bytes) {
  std::size_t skip = 0;
  const Utf16 form = utf16Form(bytes, skip);
  if (form != Utf16::No) {
    // The ASCII start of the document is enough to tell.
    std::string head;
    for (std::size_t i = skip; i + 1 < bytes.size() && head.size() < 64; i += 2) {
      const std::uint32_t c = form == Utf16::BigEndian
                                  ? (std::uint32_t{bytes[i]} << 8) | bytes[i + 1]
                                  : (std::uint32_t{bytes[i + 1]} << 8) | bytes[i];
      if (c == 0 || c >= 0x80) break;
      head.push_back(static_cast<char>(c));
    }
    return looksLikeXmlText(head);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes = bytes.subspan(3);
  }
  return looksLikeXmlText({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace detail

}  // namespace qb::plist
