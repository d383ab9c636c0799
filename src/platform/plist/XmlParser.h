// The XML reader's parser: a tokenizer made for the subset of XML that property lists use, building
// the value tree as it goes. Its parts live in files of their own: XmlLexer.cpp (markup and
// character data), XmlScalars.cpp (integers, reals, dates and data), XmlTreeBuilder.cpp (the value
// tree), XmlTranscoding.cpp (input encodings and the entry point) and XmlSniffing.cpp (telling
// XML by its start).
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
#pragma once

#include <quorbis/foundation/PlistCodec.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/plist/Base64.h"
#include "platform/plist/XmlChars.h"

namespace qb::plist::xml {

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

inline constexpr std::string_view kElementNames[] = {
    "plist", "dict", "key", "array", "string", "data", "date", "integer", "real", "true", "false",
};

inline std::string_view nameOf(Element e) {
  return e == Element::Unknown ? std::string_view("?") : kElementNames[static_cast<int>(e)];
}

inline Element elementNamed(std::string_view name) {
  for (int i = 0; i < static_cast<int>(Element::Unknown); ++i) {
    if (kElementNames[i] == name) return static_cast<Element>(i);
  }
  return Element::Unknown;
}

constexpr bool isNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
constexpr bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Scalars (XmlScalars.cpp). The parsers return null on success, else what is wrong.

/// `s` without the XML white space at either end.
std::string_view trimSpace(std::string_view s);
const char* parseInteger(std::string_view text, Integer& out);
const char* parseReal(std::string_view text, double& out);
const char* parseDate(std::string_view s, Date& out);
/// Base64 text to a data value; nothing on failure.
std::optional<Data> decodeData(std::string_view text, base64::DecodeError& error);

// Input encodings (XmlTranscoding.cpp).

enum class Utf16 : std::uint8_t { No, LittleEndian, BigEndian };

/// UTF-16 by its byte-order mark (`skip` receives its size), or by the "<" every XML document
/// starts with.
Utf16 utf16Form(std::span<const std::uint8_t> b, std::size_t& skip);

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


}  // namespace qb::plist::xml
