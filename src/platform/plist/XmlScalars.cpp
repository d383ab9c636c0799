// The XML reader's scalars: the text of <integer>, <real>, <date> and <data> as values.
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/plist/Base64.h"
#include "platform/plist/XmlDate.h"
#include "platform/plist/XmlParser.h"

namespace qb::plist::xml {

namespace {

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

}  // namespace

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

}  // namespace qb::plist::xml
