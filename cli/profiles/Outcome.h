// How the subcommands that change or list installed profiles end when something goes wrong: a
// kind that decides the exit status, the profile it concerns, and the library's error. Failures
// go to standard error in words, or as the JSON result on standard output with --json.
#pragma once

#include <quorbis/foundation/JXError.h>

#include <optional>
#include <string>
#include <string_view>

#include "ProfileReport.h"

namespace qb::profiles {

enum class FailureKind {
  Failed,       ///< exit 1
  Refused,      ///< exit 3: not permitted
  NotFound,     ///< exit 4: no such profile or user
  Unavailable,  ///< exit 5: no agent
};

struct Failure {
  FailureKind kind = FailureKind::Failed;
  /// What it concerns, for the message: a profile's identifier, a file, a user; may be empty.
  std::string subject;
  /// The library's error, when it gave one.
  std::optional<JXError> error;
  /// Why, in words, when there is no library error (or to add to it).
  std::string reason;
};

/// The kind of a library error: rights and locks are refusals, an unknown profile is not found,
/// an agent that cannot be reached or went away is unavailable, anything else is a failure.
FailureKind classify(const JXError& error);

/// The failure of a listing of installed profiles: its kind from `error`, with `reason` in words.
Failure listingFailure(const JXError& error, std::string reason);

int exitStatus(FailureKind kind);
/// "failed", "refused", "notFound", "unavailable": the "result" member of the JSON form.
std::string_view resultName(FailureKind kind);

/// Reports `failure` of `command` and returns its exit status:
///   quorbis-profiles: COMMAND: SUBJECT: REASON: DOMAIN CODE: MESSAGE
/// on standard error, or with `json` one line on standard output:
///   {"ok": false, "result": "refused", "subject": ..., "error": {"domain", "code", "message"}}
/// where domain and code are null when the command itself found the problem.
int reportFailure(std::string_view command, const Failure& failure, bool json);

/// Writes `text` to the stream.
void writeText(std::FILE* stream, std::string_view text);

}  // namespace qb::profiles
