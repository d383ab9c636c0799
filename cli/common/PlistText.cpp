/*
 * Turns single property-list values into text for printers and JSON writers. The number and date
 * functions return a finished string, while the JSON string writer appends to the caller's buffer
 * so that a large document can be built in one place. Nothing here keeps state between calls. Only
 * the date conversion can decline a value, and its caller must handle the empty result.
 */
#include "common/PlistText.h"

#include <quorbis/foundation/CivilDate.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qb::cli {
namespace {

// Beyond this many seconds from 2001 (about 30 million years) a date has no useful calendar form,
// and the arithmetic below would lose its exactness.
constexpr double kMaxDateSeconds = 1e15;

}  // namespace

// The sign picks the accessor, since neither 64-bit type covers the whole range. The longest
// results, -2^63 and 2^64-1, take 20 characters, so the buffer can't overflow.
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
  // Without a format or precision argument, to_chars writes the shortest digits that read back as
  // the same double.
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
  // This must come before the casts below: converting a NaN, an infinity or an oversized double to
  // int64 is undefined.
  if (!std::isfinite(s) || std::fabs(s) > kMaxDateSeconds) {
    return std::nullopt;
  }
  // Whole seconds toward zero plus the fraction rounded to microseconds, which is how the
  // common readers turn these doubles into times; then borrow so the fraction is not negative.
  const double whole = std::trunc(s);
  auto seconds = static_cast<std::int64_t>(whole);
  auto micros = static_cast<std::int64_t>(std::nearbyint((s - whole) * 1e6));
  // Rounding can reach a full second: 0.9999999 s gives 1000000 microseconds, which carries into
  // second 1 with 0 left.
  seconds += micros / 1000000;
  micros %= 1000000;
  // For -0.25 s the parts are 0 and -250000. Borrowing makes them -1 and 750000, which prints as
  // 2000-12-31T23:59:59.750000Z.
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  // Moves the count from the 2001 reference to the Unix epoch before it is split into days.
  seconds += static_cast<std::int64_t>(plist::Date::kUnixToReference);
  const plist::civil::DayAndSecond split = plist::civil::splitDays(seconds);
  const plist::civil::CivilDay civil = plist::civil::civilFromDays(split.day);
  const std::int64_t year = civil.year;
  const int rem = split.second;
  char buf[96];
  // The sign is printed separately so that the year keeps four digits: -5 becomes "-0005", where
  // %04lld alone would give "-005".
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02d", year < 0 ? "-" : "",
                        static_cast<long long>(year < 0 ? -year : year), civil.month, civil.day,
                        rem / 3600, rem / 60 % 60, rem % 60);
  std::string text(buf, static_cast<std::size_t>(n));
  if (fraction == DateFraction::SixDigits || micros != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    std::string frac(buf, static_cast<std::size_t>(n));
    if (fraction == DateFraction::Trimmed) {
      // ".250000" becomes ".25". Trimmed gets here only with nonzero microseconds, so a digit
      // always remains after the point.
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
    // Runs that need no escape are copied whole: most texts are nothing else.
    std::size_t run = i;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      // 0xe2 is the lead byte of U+2028 and U+2029, so a run stops there for a closer look.
      if (b < 0x20 || b == '"' || b == '\\' || b == 0xe2) break;
      ++run;
    }
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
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
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      // Another character that starts with 0xe2, such as the euro sign, lands here; its remaining
      // bytes go out with the next run.
      out += static_cast<char>(c);
    }
  }
  out += '"';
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
  // One or two bytes are left over, with the missing ones taken as zero: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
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
