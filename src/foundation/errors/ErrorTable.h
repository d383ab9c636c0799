// The library's error codes with their message keys: the one table behind `MakeErrDict`, the
// message bundles and the test that every code has its texts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qb::detail {

struct ErrorCodeEntry {
  std::int32_t code;
  std::string_view messageKey;
  std::string_view domain;
  int argumentCount;  ///< how many of MakeErrDict's arguments the message takes
};

std::span<const ErrorCodeEntry> errorCodeTable();

/// The entry of `code`, or null for a code without a message of its own.
const ErrorCodeEntry* findErrorCode(std::int32_t code);

/// The key of the generic text of an error made without a description.
inline constexpr std::string_view kUnknownErrorKey = "UNKNOWN_ERROR";

}  // namespace qb::detail
