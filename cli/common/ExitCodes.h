// Exit statuses shared by the command-line programs.
#pragma once

namespace qb::cli {

inline constexpr int kExitOk = 0;
/// Any failure: unreadable input, a document that does not parse, a conversion that is refused.
inline constexpr int kExitFailure = 1;
/// The command line itself was wrong; nothing was read or written.
inline constexpr int kExitUsage = 2;

}  // namespace qb::cli
