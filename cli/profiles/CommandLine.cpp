/*
 * Parses command-line options against a table that the caller supplies, and answers lookups on the
 * result. Parsing stops at the first problem, returning nothing and a message in `error`. Options
 * are stored under the name as typed, without any "=value" part.
 */
#include "CommandLine.h"

#include <algorithm>

namespace qb::profiles {

// Null means the option was not given. The pointer refers to the stored string, so it must not
// outlive this object.
const std::string* ParsedOptions::value(std::string_view name) const {
  auto found = values_.find(name);
  return found == values_.end() ? nullptr : &found->second;
}

std::optional<ParsedOptions> parseOptions(std::span<const std::string_view> args,
                                          std::span<const OptionSpec> table, std::string& error) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // There are no positional operands: an empty argument and a lone "-" are refused here as well.
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
    // Without '=' this is npos, and substr then keeps the whole argument as the name. Only the
    // first '=' splits, so "--a=b=c" has the value "b=c".
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const OptionSpec& s) { return s.name == name; });
    if (entry == table.end()) {
      error = "unknown option '" + std::string(name) + "'";
      return std::nullopt;
    }
    if (parsed.has(name)) {
      error = "option '" + std::string(name) + "' given more than once";
      return std::nullopt;
    }
    std::string value;
    if (entry->takesValue) {
      if (equals != std::string_view::npos) {
        value = std::string(arg.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // Takes the next argument even if it starts with '-', and advances the loop past it.
        value = std::string(args[++i]);
      } else {
        error = "option '" + std::string(name) + "' needs a value";
        return std::nullopt;
      }
      // Applies to both ways of giving a value, so "--x=" and "--x" followed by an empty argument
      // are refused alike.
      if (value.empty()) {
        error = "option '" + std::string(name) + "' needs a non-empty value";
        return std::nullopt;
      }
    } else if (equals != std::string_view::npos) {
      error = "option '" + std::string(name) + "' takes no value";
      return std::nullopt;
    }
    // An option without a value is stored with an empty string, so value() returns a non-null
    // pointer for it; a value option is never empty.
    parsed.values_.emplace(std::string(name), std::move(value));
  }
  return parsed;
}

// Looks at each argument without knowing the table, so "-h" counts even where it would be another
// option's value.
bool asksForHelp(std::span<const std::string_view> args) {
  return std::any_of(args.begin(), args.end(),
                     [](std::string_view a) { return a == "--help" || a == "-h"; });
}

}  // namespace qb::profiles
