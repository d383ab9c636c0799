// The options of one subcommand: "--name VALUE", "--name=VALUE" and "--flag", each at most once.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb::profiles {

struct OptionSpec {
  std::string_view name;  ///< with its dashes: "--path"
  bool takesValue = false;
};

class ParsedOptions {
 public:
  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
  /// The value of an option that takes one, or null when it was not given.
  const std::string* value(std::string_view name) const;

 private:
  friend std::optional<ParsedOptions> parseOptions(std::span<const std::string_view>,
                                                   std::span<const OptionSpec>, std::string&);
  std::map<std::string, std::string, std::less<>> values_;
};

/// Parses `args` against `table`. Nothing else is accepted: an unknown option, a missing or
/// unexpected value, a repeated option or a bare argument sets `error` and gives nothing.
std::optional<ParsedOptions> parseOptions(std::span<const std::string_view> args,
                                          std::span<const OptionSpec> table, std::string& error);

/// True when `args` asks for help ("--help" or "-h") anywhere.
bool asksForHelp(std::span<const std::string_view> args);

}  // namespace qb::profiles
