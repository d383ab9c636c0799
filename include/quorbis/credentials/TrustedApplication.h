/// \file A program a keychain item trusts.
#pragma once

#include <cstdint>
#include <string>

/// A program a keychain item trusts: an executable path, an application group (a named list of
/// programs, from the keychain settings), or a requirement on a program's entitlements.
struct QBTrustedApplication {
  enum class Kind : std::uint8_t { Path = 1, Group = 2, Requirement = 3 };
  Kind kind = Kind::Path;
  std::string value;        ///< the path, the group's name, the requirement's text
  std::string description;  ///< for requirements; empty otherwise

  friend bool operator==(const QBTrustedApplication&, const QBTrustedApplication&) = default;
};
