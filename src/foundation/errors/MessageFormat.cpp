/*
 * Prints property-list values as text and fills message formats with them. describeValue starts a
 * recursive walk at depth 0 that appends to one output string, and formatMessage scans a format
 * once, calling the same printer for its arguments. The locale is passed down through each step,
 * but only its decimal separator affects the output here. There is no shared mutable state, and
 * the recursion goes as deep as the value is nested.
 */
#include "foundation/errors/MessageFormat.h"

#include <quorbis/foundation/CivilDate.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qb::detail {

namespace {

constexpr std::size_t kDataBytesShown = 64;
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kNoArgument = "(null)";

// The signedness is asked first because a value above the signed 64-bit maximum can't be read
// through the signed accessor without changing.
std::string integerText(const plist::Integer& integer) {
  return integer.isUnsigned() ? std::to_string(integer.asUnsigned())
                              : std::to_string(integer.asSigned());
}

std::string realText(double value, const MessageLocale& locale) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  if (locale.decimalSeparator != '.') {
    for (char& c : text) {
      if (c == '.') {
        c = locale.decimalSeparator;
      }
    }
  }
  return text;
}

// Prints in UTC to whole seconds. The fraction is dropped with floor, so -0.5 becomes second -1,
// just before the epoch, where a plain cast would round up to 0. The range test must come before
// that cast, because converting NaN, infinity or a huge double to an integer is undefined.
std::string dateText(const plist::Date& date, const MessageLocale& locale) {
  const double unix = date.unixSeconds();
  // Beyond a few million years the calendar says nothing useful; print the number instead.
  if (!std::isfinite(unix) || std::fabs(unix) > 1e14) {
    return realText(date.secondsSinceReference, locale);
  }
  // Computed here, not by the C library, so any finite date prints the same everywhere.
  const plist::civil::DayAndSecond split =
      plist::civil::splitDays(static_cast<std::int64_t>(std::floor(unix)));
  const plist::civil::CivilDay day = plist::civil::civilFromDays(split.day);
  std::array<char, 64> buffer{};
  // The second of the day is split by division: 45296 gives 45296 / 3600 = 12, 45296 / 60 % 60 =
  // 34 and 45296 % 60 = 56, so "12:34:56". A year of more than four digits prints in full.
  std::snprintf(buffer.data(), buffer.size(), "%04lld-%02d-%02d %02d:%02d:%02d +0000",
                static_cast<long long>(day.year), day.month, day.day, split.second / 3600,
                split.second / 60 % 60, split.second % 60);
  return buffer.data();
}

// Writes hex in groups of four bytes, so the bytes 01 to 06 give "<01020304 0506>" and empty data
// gives "<>". With 100 bytes, the first 64 are printed, followed by " ... (100 bytes)".
std::string dataText(const plist::Data& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "<";
  const std::size_t shown = data.size() < kDataBytesShown ? data.size() : kDataBytesShown;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0 && i % 4 == 0) {
      text += ' ';
    }
    text += kHex[data.data()[i] >> 4];
    text += kHex[data.data()[i] & 0x0f];
  }
  if (shown < data.size()) {
    text += " ... (" + std::to_string(data.size()) + " bytes)";
  }
  text += '>';
  return text;
}

// Decides whether a string can stand unquoted inside a container. Empty text can't, as it would
// leave no trace there. The explicit ASCII ranges don't depend on the C locale, and bytes of
// non-ASCII UTF-8 characters fail them, so such text is quoted.
bool isBareWord(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '/' || c == ':' || c == '$';
    if (!plain) {
      return false;
    }
  }
  return true;
}

std::string quoted(std::string_view text) {
  if (isBareWord(text)) {
    return std::string(text);
  }
  // Quotes, backslashes, newlines, tabs and carriage returns are escaped, so the closing quote can
  // be told from one in the text. Other bytes pass through unchanged, which keeps UTF-8 intact.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

void appendIndent(std::string& out, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) {
    out += kIndent;
  }
}

// The depth is both the indent level and the mark of a top-level value. The caller has already
// indented the first line, so a container indents only its entries, at depth + 1, and its closing
// bracket, at depth.
void describeInto(std::string& out, const plist::Value& value, const MessageLocale& locale,
                  std::size_t depth) {
  switch (value.kind()) {
    case plist::Kind::Null:
      out += "<null>";
      return;
    case plist::Kind::String:
      // A top-level string goes in raw, so a message argument appears without quotes. Nested
      // strings are quoted when needed, to keep them apart from the surrounding punctuation.
      out += depth == 0 ? *value.asString() : quoted(*value.asString());
      return;
    case plist::Kind::Integer:
      out += integerText(*value.asInteger());
      return;
    case plist::Kind::Real:
      out += realText(*value.asReal(), locale);
      return;
    case plist::Kind::Boolean:
      out += *value.asBoolean() ? "true" : "false";
      return;
    case plist::Kind::Date:
      out += dateText(*value.asDate(), locale);
      return;
    case plist::Kind::Data:
      out += dataText(*value.asData());
      return;
    case plist::Kind::Uid:
      out += "<UID " + std::to_string(value.asUid()->value) + ">";
      return;
    case plist::Kind::Array: {
      const plist::Array& array = *value.asArray();
      if (array.empty()) {
        out += "()";
        return;
      }
      out += "(\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        appendIndent(out, depth + 1);
        describeInto(out, array[i], locale, depth + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      appendIndent(out, depth);
      out += ')';
      return;
    }
    case plist::Kind::Dictionary: {
      const plist::Dictionary& dictionary = *value.asDictionary();
      if (dictionary.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (const auto& entry : dictionary) {
        appendIndent(out, depth + 1);
        out += quoted(entry.key);
        out += " = ";
        describeInto(out, entry.value, locale, depth + 1);
        out += ";\n";
      }
      appendIndent(out, depth);
      out += '}';
      return;
    }
  }
}

bool isLengthModifier(char c) { return c == 'l' || c == 'h' || c == 'q' || c == 'z'; }

// A boolean prints as 1 or 0 here, not as true or false. Other kinds fall back to their normal
// printed form, so a real 2.5 under "%d" stays 2.5 and is not truncated.
std::string integerConversion(const plist::Value& value, const MessageLocale& locale) {
  if (const plist::Integer* integer = value.asInteger()) {
    return integerText(*integer);
  }
  if (const bool* flag = value.asBoolean()) {
    return *flag ? "1" : "0";
  }
  return describeValue(value, locale);
}

}  // namespace

const MessageLocale& usEnglishLocale() {
  static const MessageLocale locale{"en", '.'};
  return locale;
}

// The match is exact, so "de" gets a comma but "de_DE" keeps the point; callers pass the bare
// lowercase language code.
MessageLocale messageLocaleFor(std::string_view language) {
  static constexpr std::string_view kDecimalComma[] = {"cs", "da", "de", "es", "fi", "fr", "it",
                                                       "nb", "nl", "pl", "pt", "ru", "sv", "tr"};
  MessageLocale locale{std::string(language), '.'};
  for (const std::string_view comma : kDecimalComma) {
    if (language == comma) {
      locale.decimalSeparator = ',';
    }
  }
  return locale;
}

std::string describeValue(const plist::Value& value, const MessageLocale& locale) {
  std::string out;
  describeInto(out, value, locale, 0);
  return out;
}

std::string formatMessage(std::string_view format, std::span<const plist::Value* const> arguments,
                          const MessageLocale& locale) {
  std::string out;
  out.reserve(format.size());
  std::size_t nextArgument = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    // "%N$": an explicit argument position, 1-based. Four digits are plenty for any message.
    std::size_t position = 0;
    // At most four digits are read, so the position can't overflow. Without a following "$" the
    // digits are given back: in "%5d" the 5 is then taken as the conversion, isn't one, and the
    // text stays "%5d".
    std::size_t k = j;
    while (k < format.size() && k - j < 4 && format[k] >= '0' && format[k] <= '9') {
      position = position * 10 + static_cast<std::size_t>(format[k] - '0');
      ++k;
    }
    if (k > j && k < format.size() && format[k] == '$' && position > 0) {
      j = k + 1;
    } else {
      position = 0;
    }
    std::size_t m = j;
    while (m < format.size() && m - j < 2 && isLengthModifier(format[m])) {
      ++m;
    }
    const char conversion = m < format.size() ? format[m] : '\0';
    const bool object = conversion == '@' || conversion == 's';
    const bool integer = conversion == 'd' || conversion == 'i' || conversion == 'u';
    if (!object && !integer) {
      // Only the percent sign is consumed, so a real conversion right behind it still works:
      // "%l%@" prints "%l" and then the argument. A lone "%" at the end of the format also lands
      // here.
      out += '%';  // not a conversion of ours: the rest is plain text
      ++i;
      continue;
    }
    // Explicit positions leave the running counter alone. With arguments a and b, "%2$@ %@" prints
    // "b a".
    const std::size_t index = position > 0 ? position - 1 : nextArgument++;
    const plist::Value* argument = index < arguments.size() ? arguments[index] : nullptr;
    if (argument == nullptr) {
      out += kNoArgument;
    } else {
      out += integer ? integerConversion(*argument, locale) : describeValue(*argument, locale);
    }
    i = m + 1;
  }
  return out;
}

}  // namespace qb::detail
