// Telling XML by its start, for the form detector.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/plist/Readers.h"
#include "platform/plist/XmlChars.h"
#include "platform/plist/XmlParser.h"

namespace qb::plist::detail {

namespace {

using xml::Element;
using xml::isXmlSpace;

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
  return xml::elementNamed(s.substr(0, n)) != Element::Unknown;
}
}  // namespace

bool looksLikeXml(std::span<const std::uint8_t> bytes) {
  std::size_t skip = 0;
  const xml::Utf16 form = xml::utf16Form(bytes, skip);
  if (form != xml::Utf16::No) {
    // The ASCII start of the document is enough to tell.
    std::string head;
    for (std::size_t i = skip; i + 1 < bytes.size() && head.size() < 64; i += 2) {
      const std::uint32_t c = form == xml::Utf16::BigEndian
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

}  // namespace qb::plist::detail
