// The readable tree of `quorbis-plutil print`.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string>

namespace qb::plutil {

/// One line per leaf, two blanks of indentation per level, ending with a newline:
///
///     {
///       "Name" = "Wi-Fi"
///       "Count" = 42
///       "Items" = [
///         [0] = 0.5
///         [1] = <3 bytes: 0a0b0c>
///       ]
///     }
///
/// Strings and keys are quoted with C-style escapes for quotes, backslashes and control
/// characters; integers are exact; reals the shortest text that reads back the same; dates ISO-8601
/// in UTC; data its length and the hex of its first 16 bytes; UIDs `<uid 7>`.
std::string printTree(const plist::Value& value);

}  // namespace qb::plutil
