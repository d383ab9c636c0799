// Text forms of property-list leaves, shared by the programs' printers and JSON writers: exact
// integers, shortest round-trip reals, ISO-8601 UTC dates, JSON string escaping and base64.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::cli {

/// Decimal text, exact over the whole range (-2^63 .. 2^64-1).
std::string formatInteger(const plist::Integer& value);

/// The shortest text that reads back as the same double, always recognisable as a real ("1.0",
/// "0.1", "-0.0", "1e+300"); "nan", "inf" and "-inf" for the values that have no number form.
std::string formatReal(double value);

enum class DateFraction : std::uint8_t {
  SixDigits,  ///< "2004-10-26T10:33:33.000000Z"
  Trimmed,    ///< "2004-10-26T10:33:33Z", "2004-10-26T10:33:33.25Z"
};

/// The date in UTC on the proleptic Gregorian calendar, to the microsecond (half-way cases round
/// to even). Nothing for a NaN, an infinity or a date too far out to have a calendar year.
std::optional<std::string> formatDate(const plist::Date& date, DateFraction fraction);

/// Appends `text` as a JSON string literal: quotes, backslash escapes for the quote, the
/// backslash and every control character, and \u2028 / \u2029. Other bytes are copied as they
/// are, so the result is valid JSON exactly when `text` is valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

/// Standard alphabet, padded.
std::string base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace qb::cli
