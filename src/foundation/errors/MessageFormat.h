// Printing property-list values for messages, and filling message formats with arguments.
//
// Only our own table texts are formats. The substitution here understands a handful of
// conversions and treats everything else as text, so no format, however malformed, can read past
// its arguments or reach printf.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <span>
#include <string>
#include <string_view>

namespace qb::detail {

/// How numbers are written for one language.
struct MessageLocale {
  std::string language = "en";
  char decimalSeparator = '.';
};

/// The US-English conventions ("en_US").
const MessageLocale& usEnglishLocale();

/// The conventions of `language` ("de" writes a decimal comma).
MessageLocale messageLocaleFor(std::string_view language);

/// The printed form of a value: a string as it is, numbers in `locale`, containers as indented
/// "{ key = value; }" and "( a, b )" blocks with nested strings quoted when needed.
std::string describeValue(const plist::Value& value, const MessageLocale& locale = {});

/// `format` with its conversions replaced: "%@" and "%s" by the printed form of the next argument,
/// "%d", "%i", "%u" (with an optional "l", "ll", "q", "z" or "h") by the next argument as an
/// integer, "%N$@" (and "%N$d"...) by argument N, "%%" by "%". A conversion past the last argument,
/// or a null entry in `arguments`, prints "(null)". Anything else after a "%" is kept as text.
std::string formatMessage(std::string_view format, std::span<const plist::Value* const> arguments,
                          const MessageLocale& locale);

}  // namespace qb::detail
