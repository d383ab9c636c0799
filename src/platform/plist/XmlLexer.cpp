// The XML reader's lexing: the declaration, the document type, comments, processing instructions,
// tags, references, CDATA sections and character data.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>

#include "platform/plist/Unicode.h"
#include "platform/plist/XmlChars.h"
#include "platform/plist/XmlParser.h"

namespace qb::plist::xml {

namespace {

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

}  // namespace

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

}  // namespace qb::plist::xml
