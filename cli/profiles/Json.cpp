/*
 * Builds JSON directly in a caller's string: the writers remember only whether a separator is due,
 * so each value must be finished before the next member or element begins.
 */
#include "Json.h"

#include <cmath>

#include "Printable.h"
#include "common/PlistText.h"

namespace qb::profiles {

// The separator goes before every member but the first: a, then b, gives {"a": 1, "b": 2}. The
// returned string is the shared output, ending right after the colon.
std::string& JsonObject::member(std::string_view name) {
  if (!first_) {
    out_ += ", ";
  }
  first_ = false;
  cli::appendJsonString(out_, name);
  out_ += ": ";
  return out_;
}

void JsonObject::string(std::string_view name, const std::optional<std::string>& text) {
  std::string& out = member(name);
  if (text) {
    appendJsonSafeString(out, *text);
  } else {
    out += "null";
  }
}

void JsonObject::boolean(std::string_view name, bool value) {
  member(name) += value ? "true" : "false";
}

void JsonObject::integer(std::string_view name, long long value) {
  member(name) += std::to_string(value);
}

void JsonObject::raw(std::string_view name, std::string_view text) { member(name) += text; }

void JsonObject::date(std::string_view name, const std::optional<plist::Date>& date) {
  std::optional<std::string> text;
  if (date) {
    text = cli::formatDate(*date, cli::DateFraction::Trimmed);
  }
  string(name, text);
}

std::string& JsonArray::next() {
  if (!first_) {
    out_ += ", ";
  }
  first_ = false;
  return out_;
}

std::string jsonNumber(const std::optional<plist::Value>& value) {
  if (value) {
    if (const plist::Integer* integer = value->asInteger()) {
      return cli::formatInteger(*integer);
    }
    if (const double* real = value->asReal()) {
      // JSON has no infinity or NaN, so these fall through to null, as do values that are not
      // numbers.
      if (std::isfinite(*real)) {
        return cli::formatReal(*real);
      }
    }
  }
  return "null";
}

}  // namespace qb::profiles
