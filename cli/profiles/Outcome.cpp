#include "Outcome.h"

#include <quorbis/foundation/JXErrorCodes.h>

#include <cstdio>

#include "Json.h"
#include "Printable.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// The authorization service's statuses (denied, cancelled, interaction not allowed...).
constexpr std::int64_t kAuthorizationStatusFirst = -60099;
constexpr std::int64_t kAuthorizationStatusLast = -60000;
constexpr std::int64_t kUserCanceled = -128;
// The agent's answer to a caller that may not change what it asked to change.
constexpr std::int64_t kAgentNotPermitted = -54;

}  // namespace

FailureKind classify(const JXError& error) {
  const std::int64_t code = error.code();
  if (error.domain() == kProfileManagerErrorDomain) {
    if (code == kQBProfileManagerError_UserNotAllowed || code == kAgentNotPermitted) {
      return FailureKind::Refused;
    }
    if (code == kQBProfileManagerError_UnableToLocateProfile) return FailureKind::NotFound;
    if (code >= kAuthorizationStatusFirst && code <= kAuthorizationStatusLast) {
      return FailureKind::Refused;
    }
  }
  if (code == kUserCanceled) return FailureKind::Refused;
  return FailureKind::Failed;
}

int exitStatus(FailureKind kind) {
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
  if (failure.error) summary = summariseError(*failure.error);
  if (json) {
    std::string out;
    {
      JsonObject top(out);
      top.boolean("ok", false);
      top.string("result", std::string(resultName(failure.kind)));
      top.string("subject", failure.subject.empty() ? std::nullopt
                                                    : std::optional<std::string>(failure.subject));
      JsonObject error(top.member("error"));
      if (summary) {
        error.string("domain", summary->domain);
        error.integer("code", static_cast<long long>(summary->code));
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
