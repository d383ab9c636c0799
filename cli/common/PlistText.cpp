#include "common/PlistText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qb::cli {
namespace {

// Days since 1970-01-01 to a civil date, for any year (H. Hinnant's algorithm).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Beyond this many seconds from 2001 (about 30 million years) a date has no useful calendar form,
// and the arithmetic below would lose its exactness.
constexpr double kMaxDateSeconds = 1e15;

}  // namespace

std::string formatInteger(const plist::Integer& value) {
  char buf[32];
  std::to_chars_result r = value.isNegative()
                               ? std::to_chars(buf, buf + sizeof buf, value.asSigned())
                               : std::to_chars(buf, buf + sizeof buf, value.asUnsigned());
  return std::string(buf, r.ptr);
}

std::string formatReal(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  // "1" would read back as an integer in most consumers; keep the kind visible.
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::optional<std::string> formatDate(const plist::Date& date, DateFraction fraction) {
  const double s = date.secondsSinceReference;
  if (!std::isfinite(s) || std::fabs(s) > kMaxDateSeconds) {
    return std::nullopt;
  }
  // Whole seconds toward zero plus the fraction rounded to microseconds, which is how the
  // common readers turn these doubles into times; then borrow so the fraction is not negative.
  const double whole = std::trunc(s);
  auto seconds = static_cast<std::int64_t>(whole);
  auto micros = static_cast<std::int64_t>(std::nearbyint((s - whole) * 1e6));
  seconds += micros / 1000000;
  micros %= 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  seconds += static_cast<std::int64_t>(plist::Date::kUnixToReference);
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        year < 0 ? "-" : "", static_cast<long long>(year < 0 ? -year : year), month,
                        day, static_cast<long long>(rem / 3600),
                        static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string text(buf, static_cast<std::size_t>(n));
  if (fraction == DateFraction::SixDigits || micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    std::string frac(buf, static_cast<std::size_t>(n));
    if (fraction == DateFraction::Trimmed) {
      frac.erase(frac.find_last_not_of('0') + 1);
    }
    text += frac;
  }
  text += 'Z';
  return text;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 are valid JSON but end a line in JavaScript.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += len;
  }
  return true;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) {
      v |= bytes[i + 1] << 8;
    }
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qb::cli
