// Payload identifiers and UUIDs name the same thing whatever their letter case.
#pragma once

#include <algorithm>
#include <string_view>

namespace qb::settings {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

/// True when `a` and `b` are the same text ignoring the case of ASCII letters.
inline bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

}  // namespace qb::settings
