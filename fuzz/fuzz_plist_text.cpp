// The old text form. An accepted document holds only what the form can say (strings that are
// valid UTF-8, data, arrays, dictionaries), is recognised as this form by content, and survives
// the binary form unchanged; a refused one says why and where, inside the input.
#include <quorbis/foundation/PlistCodec.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "platform/plist/Readers.h"

namespace {

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || s.size() - i < len) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cont & 0x3F);
    }
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Only the kinds of this form, with well-formed strings and keys. Iterative: the tree may be as
// deep as the reader's limit.
bool holdsOnlyTextKinds(const qb::plist::Value& root) {
  std::vector<const qb::plist::Value*> pending{&root};
  while (!pending.empty()) {
    const qb::plist::Value* v = pending.back();
    pending.pop_back();
    if (const std::string* s = v->asString()) {
      if (!isValidUtf8(*s)) return false;
    } else if (const qb::plist::Array* a = v->asArray()) {
      for (const qb::plist::Value& item : *a) pending.push_back(&item);
    } else if (const qb::plist::Dictionary* d = v->asDictionary()) {
      for (const auto& entry : *d) {
        if (!isValidUtf8(entry.key)) return false;
        pending.push_back(&entry.value);
      }
    } else if (!v->isData()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  qb::plist::ReadResult result = qb::plist::readText(bytes);
  if (!result) {
    const qb::plist::CodecError& error = result.error();
    QB_FUZZ_CHECK(!error.message.empty());
    QB_FUZZ_CHECK(error.hasOffset && error.offset <= size);
    return 0;
  }
  QB_FUZZ_CHECK(holdsOnlyTextKinds(*result));
  QB_FUZZ_CHECK(qb::plist::detail::looksLikeText(bytes));
  // "bplist00" is also a valid unquoted string; the binary header wins detection there.
  const bool binaryHeader = size >= 8 && std::memcmp(data, "bplist00", 8) == 0;
  QB_FUZZ_CHECK(qb::plist::detectFormat(bytes) ==
                (binaryHeader ? qb::plist::Format::Binary : qb::plist::Format::Text));

  qb::plist::WriteResult binary = qb::plist::writeBinary(*result);
  if (binary) {
    qb::plist::ReadResult back = qb::plist::readBinary(*binary);
    QB_FUZZ_CHECK(back.has_value());
    QB_FUZZ_CHECK(*back == *result);
  }
  return 0;
}
