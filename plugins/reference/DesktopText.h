// Small text helpers the desktop-settings plug-ins share.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qb::desktop {

/// `text` cut to `limit` bytes with its control characters made "?": safe inside one message line.
inline std::string clipped(std::string_view text, std::size_t limit = 200) {
  std::string out(text.substr(0, limit));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

/// Letters, digits, "-", "_" and ".".
inline bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

/// A profile identifier as part of a file name: every other character becomes "_".
inline std::string fileNamePart(std::string_view identifier) {
  std::string out;
  for (const char c : identifier.substr(0, 120)) out += isNameChar(c) ? c : '_';
  return out;
}

/// "<what>: <the error's message>".
inline std::string errorText(std::string_view what, const std::error_code& error) {
  return std::string(what) + ": " + error.message();
}

}  // namespace qb::desktop
