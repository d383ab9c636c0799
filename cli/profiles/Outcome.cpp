/*
 * Sorts a library error into one of four kinds, and derives from that kind both the exit status
 * and the name shown in JSON, so the two cannot disagree. A command builds a Failure, directly or
 * through listingFailure, and returns what reportFailure gives back. The report is put together as
 * one string in either form and written in one go. The library's message, a reason in words and
 * the subject may each be absent, and the punctuation adapts to that.
 */
#include "Outcome.h"

#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/JXErrorCodes.h>

#include <unistd.h>

#include <cstdio>

#include "Json.h"
#include "Printable.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// The authorization service's statuses (denied, cancelled, interaction not allowed...).
constexpr std::int64_t kAuthorizationStatusFirst = -60099;
// Both ends belong to the range. The codes are negative, so the first is the smaller number:
// -60099 <= code <= -60000.
constexpr std::int64_t kAuthorizationStatusLast = -60000;
constexpr std::int64_t kUserCanceled = -128;
// The agent's answer to a caller that may not change what it asked to change.
constexpr std::int64_t kAgentNotPermitted = -54;
// A plug-in that could not be started or reached, while installing and while removing.
constexpr std::int64_t kPluginUnreachable = -319;
constexpr std::int64_t kPluginUnreachableForRemoval = -320;

// What the reader may not know: only the super-user starts plug-ins, unless systemd holds their
// sockets.
std::string hintFor(const JXError& error) {
  // Both conditions matter: the super-user gets no hint, since the explanation would not apply,
  // and the same numbers in another domain may mean something else. The text starts with a space
  // because it is appended straight to the message.
  if (error.domain() == kConfigProfilePluginDomain && ::geteuid() != 0 &&
      (error.code() == kPluginUnreachable || error.code() == kPluginUnreachableForRemoval)) {
    return " (payload plug-ins are started only for the super-user, or by systemd from their "
           "socket units)";
  }
  return "";
}

}  // namespace

FailureKind classify(const JXError& error) {
  // Tested before any domain or code, so an unavailable agent is never taken for a refusal or a
  // plain failure.
  if (QBErrorMeansAgentUnavailable(error)) return FailureKind::Unavailable;
  const std::int64_t code = error.code();
  // These codes count only in the manager's domain. There -60005 lies in the authorization range
  // and is Refused; the same number from another domain falls through to Failed.
  if (error.domain() == kProfileManagerErrorDomain) {
    if (code == kQBProfileManagerError_UserNotAllowed || code == kAgentNotPermitted) {
      return FailureKind::Refused;
    }
    if (code == kQBProfileManagerError_UnableToLocateProfile) return FailureKind::NotFound;
    if (code >= kAuthorizationStatusFirst && code <= kAuthorizationStatusLast) {
      return FailureKind::Refused;
    }
  }
  // Unlike the codes above, a cancellation is a refusal in whatever domain it arrives.
  if (code == kUserCanceled) return FailureKind::Refused;
  return FailureKind::Failed;
}

Failure listingFailure(const JXError& error, std::string reason) {
  // The subject stays empty, as a listing concerns no single profile; whom it was for belongs in
  // `reason`.
  return Failure{classify(error), std::string(), error, std::move(reason)};
}

int exitStatus(FailureKind kind) {
  // There is no default label, so a compiler can warn when a new kind is not handled. Failed
  // leaves the switch and shares the return below.
  switch (kind) {
    case FailureKind::Refused:
      return cli::kExitRefused;
    case FailureKind::NotFound:
      return cli::kExitNotFound;
    case FailureKind::Unavailable:
      return cli::kExitUnavailable;
    case FailureKind::Failed:
      break;
  }
  return cli::kExitFailure;
}

std::string_view resultName(FailureKind kind) {
  switch (kind) {
    case FailureKind::Refused:
      return "refused";
    case FailureKind::NotFound:
      return "notFound";
    case FailureKind::Unavailable:
      return "unavailable";
    case FailureKind::Failed:
      break;
  }
  return "failed";
}

void writeText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

int reportFailure(std::string_view command, const Failure& failure, bool json) {
  std::optional<ErrorSummary> summary;
  if (failure.error) {
    summary = summariseError(*failure.error);
    // Added to the summary before the forms part, so the JSON message carries the hint as well.
    summary->message += hintFor(*failure.error);
  }
  if (json) {
    std::string out;
    {
      // The inner block ends `error` and then `top`, in reverse order of declaration, before the
      // newline is appended.
      JsonObject top(out);
      top.boolean("ok", false);
      top.string("result", std::string(resultName(failure.kind)));
      top.string("subject", failure.subject.empty() ? std::nullopt
                                                    : std::optional<std::string>(failure.subject));
      JsonObject error(top.member("error"));
      if (summary) {
        error.string("domain", summary->domain);
        error.integer("code", static_cast<long long>(summary->code));
        // With the reason "cannot list the profiles" the message becomes "cannot list the
        // profiles: " and the library's own words; without a reason it is the library's words
        // alone.
        error.string("message", failure.reason.empty() ? summary->message
                                                       : failure.reason + ": " + summary->message);
      } else {
        error.raw("domain", "null");
        error.raw("code", "null");
        error.string("message", failure.reason);
      }
    }
    out += '\n';
    writeText(stdout, out);
  } else {
    // Each part brings its own separator only when it is there. A listing failure has no subject
    // and reads "quorbis-profiles: list: REASON: DOMAIN CODE: MESSAGE". Subject, reason, domain
    // and message go through printable(), as they may hold text from outside.
    std::string line = "quorbis-profiles: " + std::string(command) + ": ";
    if (!failure.subject.empty()) line += printable(failure.subject) + ": ";
    if (!failure.reason.empty()) line += printable(failure.reason);
    if (summary) {
      if (!failure.reason.empty()) line += ": ";
      line += printable(summary->domain) + ' ' + std::to_string(summary->code) + ": " +
              printable(summary->message);
    }
    line += '\n';
    writeText(stderr, line);
  }
  return exitStatus(failure.kind);
}

}  // namespace qb::profiles
