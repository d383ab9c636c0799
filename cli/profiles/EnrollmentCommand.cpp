// enrollment: the device's enrollment state (the hint flags and the cached activation record),
// a fetch of the record now, and the user's skip or the end of enrollment.
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/StorePaths.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "TextFields.h"
#include "common/ExitCodes.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

constexpr std::string_view kCommand = "enrollment";

constexpr std::string_view kEnrollmentHelp =
    "usage: quorbis-profiles enrollment status|fetch|skip|complete [--json] [--root DIR]\n"
    "\n"
    "  status    what the enrollment flags say, and the cached activation record (values of\n"
    "            keys that may hold secrets are shown as \"(redacted)\")\n"
    "  fetch     fetch the activation record from the cloud-configuration daemon now (root)\n"
    "  skip      record that the user skips enrollment (refused for a mandatory record)\n"
    "  complete  record that enrollment needs the reminder no more\n"
    "\n"
    "  --json      print one JSON object\n"
    "  --root DIR  work on the sandbox root DIR (an agent is started for it)\n"
    "\n"
    "Exit status: 0 done, 1 the fetch failed, 2 usage error, 3 a skip or completion refused (not\n"
    "the super-user, or a mandatory record), 5 no agent.\n";

constexpr OptionSpec kOptions[] = {{"--json", false}, {"--root", true}};

struct Flag {
  const char* name;
  std::string (*path)();
};

const Flag kFlags[] = {
    {"hasActivationRecord", QB_CloudConfigHasActivationRecordHintFlagFileLocation},
    {"noActivationRecord", QB_CloudConfigNoActivationRecordHintFlagFileLocation},
    {"recordNotFound", QB_CloudConfigRecordNotFoundHintFlagFileLocation},
    {"profileObtained", QB_CloudConfigRecordObtainedHintFlagFileLocation},
    {"profileInstalled", QB_CloudConfigRecordInstalledHintFlagFileLocation},
    {"userSkippedEnrollment", QB_CloudConfigUserSkippedEnrollmentFlagFileLocation},
};

bool flagSet(const Flag& flag) {
  std::error_code ignored;
  return std::filesystem::exists(pathUnderRoot(flag.path()), ignored);
}

// Keys whose values are not for a terminal or a log.
bool mayHoldSecret(std::string_view key) {
  std::string lowered(key);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "token", "key", "credential", "auth", "hash"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string shown(std::string_view key, const plist::Value& value) {
  if (mayHoldSecret(key)) return "(redacted)";
  if (const auto* text = value.asString()) return *text;
  if (const bool* flag = value.asBoolean()) return *flag ? "true" : "false";
  if (const auto* integer = value.asInteger()) return cli::formatInteger(*integer);
  if (const double* real = value.asReal()) return cli::formatReal(*real);
  if (value.asDictionary() != nullptr) return "(dictionary)";
  if (value.asArray() != nullptr) return "(array)";
  if (value.asData() != nullptr) return "(data)";
  return "(date)";
}

int runStatus(bool json) {
  const std::optional<plist::Dictionary> record = QBGetCachedActivationRecord();
  std::string out;
  if (json) {
    {
      JsonObject top(out);
      top.string("root", QBCopyFileSystemRoot());
      {
        JsonObject flags(top.member("flags"));
        for (const Flag& flag : kFlags) flags.boolean(flag.name, flagSet(flag));
      }
      if (record) {
        JsonObject r(top.member("record"));
        for (const auto& [key, value] : *record) r.string(jsonSafe(key), jsonSafe(shown(key, value)));
      } else {
        top.raw("record", "null");
      }
    }
    out += '\n';
  } else {
    TextFields text;
    for (const Flag& flag : kFlags) text.field("", flag.name, flagSet(flag) ? "yes" : "no");
    if (!record) {
      text.field("", "Record", "(nothing cached)");
    } else if (record->empty()) {
      text.field("", "Record", "(none for this device)");
    } else {
      for (const auto& [key, value] : *record) {
        text.field("", "Record " + printable(key), printable(shown(key, value)));
      }
    }
    out = text.take();
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

int runFetch(bool json) {
  std::optional<plist::Dictionary> record;
  std::optional<JXError> error = QBFetchActivationRecord(&record);
  if (error) {
    Failure failure;
    failure.subject = "activation record";
    failure.error = error;
    return reportFailure(kCommand, failure, json);
  }
  return runStatus(json);
}

int dispatchEnrollment(std::span<const std::string_view> args) {
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    writeText(args.empty() ? stderr : stdout, kEnrollmentHelp);
    return args.empty() ? cli::kExitUsage : cli::kExitOk;
  }
  const std::string_view action = args.front();
  if (action != "status" && action != "fetch" && action != "skip" && action != "complete") {
    return usageError(kCommand, "unknown action '" + std::string(action) +
                                    "' (status, fetch, skip or complete)");
  }
  std::string error;
  std::optional<ParsedOptions> options = parseOptions(args.subspan(1), kOptions, error);
  if (!options) return usageError(kCommand, std::string(action) + ": " + error);
  if (std::optional<int> status = applyRootOption(kCommand, *options)) return *status;
  const bool json = options->has("--json");
  if (action == "status") return runStatus(json);
  // The agent records a skip or the end of enrollment for the super-user only; anyone else would
  // otherwise be shown an unchanged state as if it had been done.
  if ((action == "skip" || action == "complete") && ::geteuid() != 0) {
    Failure refused;
    refused.kind = FailureKind::Refused;
    refused.reason = "only the super-user records a skip or the end of enrollment";
    return reportFailure(kCommand, refused, json);
  }

  Failure failure;
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(false, &failure);
  if (!sandbox) {
    failure.subject = "enrollment";
    return reportFailure(kCommand, failure, json);
  }
  if (action == "fetch") return runFetch(json);
  (void)QBSetActivationProfileState(action == "skip" ? 1 : 0);
  // The state change answers nothing of its own: a skip that did not happen (the record makes
  // enrollment mandatory, or the agent refused it) shows in the flag it leaves unset.
  if (action == "skip" &&
      !flagSet({"userSkippedEnrollment", QB_CloudConfigUserSkippedEnrollmentFlagFileLocation})) {
    Failure refused;
    refused.kind = FailureKind::Refused;
    refused.reason = "enrollment was not skipped (the activation record makes it mandatory, or "
                     "the agent refused)";
    return reportFailure(kCommand, refused, json);
  }
  return runStatus(json);
}

int unused(const ParsedOptions&) { return cli::kExitUsage; }

}  // namespace

const Command kEnrollmentCommand{"enrollment",
                                 "show the enrollment state; fetch the record; skip or complete",
                                 kEnrollmentHelp,
                                 {},
                                 unused,
                                 dispatchEnrollment};

}  // namespace qb::profiles
