// Exit statuses shared by the command-line programs.
#pragma once

namespace qb::cli {

inline constexpr int kExitOk = 0;
/// Any failure: unreadable input, a document that does not parse or is not valid, a conversion
/// that is refused, an installation or removal that went wrong.
inline constexpr int kExitFailure = 1;
/// The command line itself was wrong; nothing was read or written.
inline constexpr int kExitUsage = 2;
/// The operation was not permitted: a right that was denied or a dialog that was cancelled, a
/// removal password that does not match, a profile whose removal is locked.
inline constexpr int kExitRefused = 3;
/// What the command names does not exist: no such installed profile, no such user.
inline constexpr int kExitNotFound = 4;
/// The management agent does not answer, or the one for a sandbox root could not be started.
inline constexpr int kExitUnavailable = 5;

}  // namespace qb::cli
