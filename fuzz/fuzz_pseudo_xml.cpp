// The pseudo-XML readers. Both variants cut the string the same way, so they must agree on when
// there is a dictionary and on its keys; the encoded values must be the plain ones, escaped, with
// nothing but host characters and %XX left in them.
#include <quorbis/foundation/ValueUtilities.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"

namespace {

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;  // upper-case digits only
}

// Undoes the escaping, or nullopt when `encoded` holds anything the escaping never writes.
std::optional<std::string> unescaped(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      if (!isHostCharacter(encoded[i])) {
        return std::nullopt;
      }
      out.push_back(encoded[i]);
      continue;
    }
    if (encoded.size() - i < 3) {
      return std::nullopt;
    }
    const int high = hexValue(encoded[i + 1]);
    const int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    const char byte = static_cast<char>(high * 16 + low);
    if (isHostCharacter(byte)) {
      return std::nullopt;  // escaped what needed no escape
    }
    out.push_back(byte);
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto plain = ZEVExtensions::dictionaryWithPseudoXMLStringNoEncoding(input);
  const auto encoded = ZEVExtensions::dictionaryWithPseudoXMLString(input);
  QB_FUZZ_CHECK(plain.has_value() == encoded.has_value());
  if (!plain) {
    return 0;
  }
  QB_FUZZ_CHECK(plain->size() == encoded->size());
  for (const auto& [key, value] : *plain) {
    QB_FUZZ_CHECK(value.isString());
    const std::string* escaped = encoded->getString(key);
    QB_FUZZ_CHECK(escaped != nullptr);
    QB_FUZZ_CHECK(unescaped(*escaped) == *value.asString());
    // Every key and value is a piece of the input.
    QB_FUZZ_CHECK(input.find(key) != std::string_view::npos);
    QB_FUZZ_CHECK(input.find(*value.asString()) != std::string_view::npos);
  }
  return 0;
}
