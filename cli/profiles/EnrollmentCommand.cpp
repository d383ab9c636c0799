// enrollment: the device's enrollment state (the hint flags and the cached activation record),
// a fetch of the record now, the installation of the enrollment profile, and the user's skip or
// the end of enrollment.
#include <quorbis/enrollment/ActivationProfile.h>
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/StorePaths.h>

#include <sys/stat.h>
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
#include "Secret.h"
#include "Targets.h"
#include "TextFields.h"
#include "common/ExitCodes.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

// Used as the command name in usage errors and failure reports for all the actions, so messages
// about a single action have to name it themselves, as in "install: ...".
constexpr std::string_view kCommand = "enrollment";

constexpr std::string_view kEnrollmentHelp =
    "usage: quorbis-profiles enrollment status|fetch|skip|complete [--json] [--root DIR]\n"
    "                                   [--keep-running]\n"
    "       quorbis-profiles enrollment install [--user NAME] [--account NAME --password-stdin]\n"
    "                                   [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "  status    what the enrollment flags say, and the cached activation record (values of\n"
    "            keys that may hold secrets are shown as \"(redacted)\")\n"
    "  fetch     fetch the activation record from the cloud-configuration daemon now (root)\n"
    "  install   get the enrollment profile from the management server the activation record\n"
    "            names (the record is fetched first when none is cached) and install it through\n"
    "            the tools module, for the device or with --user for that user (root). When the\n"
    "            server asks for credentials its prompt is shown: run again with them\n"
    "  skip      record that the user skips enrollment (refused for a mandatory record)\n"
    "  complete  record that enrollment needs the reminder no more\n"
    "\n"
    "  --user NAME       install the enrollment profile for that user\n"
    "  --account NAME    the account name the management server asked for\n"
    "  --password-stdin  its password, the first line of standard input (never an argument)\n"
    "  --json            print one JSON object\n"
    "  --root DIR        work on the sandbox root DIR (an agent and, for fetch and install, the\n"
    "                    cloud-configuration daemon are started for it)\n"
    "  --keep-running    leave what was started for the sandbox running\n"
    "\n"
    "Exit status: 0 done, 1 the fetch or installation failed, 2 usage error, 3 refused (not the\n"
    "super-user, a mandatory record for a skip, or the server asks for credentials), 4 no\n"
    "activation record or no such user, 5 no agent.\n";

// Shared by status, fetch, skip and complete. The options for a user and credentials are in the
// table for install alone, so "enrollment status --user x" is a usage error.
constexpr OptionSpec kOptions[] = {{"--json", false}, {"--root", true}, {"--keep-running", false}};
constexpr OptionSpec kInstallOptions[] = {{"--user", true},           {"--account", true},
                                          {"--password-stdin", false}, {"--json", false},
                                          {"--root", true},           {"--keep-running", false}};

// Pairs an output name with the function that gives the flag file's location. Keeping the function
// and not its result means the location is asked for at each look, after --root has been applied,
// and not while static objects are being initialised.
struct Flag {
  const char* name;
  std::string (*path)();
};

// The names serve both as JSON member names and as labels in the text output, and the table's
// order is the order of printing. Renaming one changes what scripts read.
const Flag kFlags[] = {
    {"hasActivationRecord", QB_CloudConfigHasActivationRecordHintFlagFileLocation},
    {"noActivationRecord", QB_CloudConfigNoActivationRecordHintFlagFileLocation},
    {"recordNotFound", QB_CloudConfigRecordNotFoundHintFlagFileLocation},
    {"profileObtained", QB_CloudConfigRecordObtainedHintFlagFileLocation},
    {"profileInstalled", QB_CloudConfigRecordInstalledHintFlagFileLocation},
    {"userSkippedEnrollment", QB_CloudConfigUserSkippedEnrollmentFlagFileLocation},
};

// The file's existence is the whole signal; its content is never read. A path that can't be
// examined counts as not set, because the error is dropped and exists then returns false.
bool flagSet(const Flag& flag) {
  std::error_code ignored;
  return std::filesystem::exists(pathUnderRoot(flag.path()), ignored);
}

// Keys whose values are not for a terminal or a log.
bool mayHoldSecret(std::string_view key) {
  // Matches words anywhere in the lowercased key, so "AccessToken" becomes "accesstoken" and is
  // caught by "token". The match is deliberately broad in effect: "KeyboardLayout" contains "key"
  // and is hidden too. A new kind of secret whose key has none of these words needs a word added
  // here.
  std::string lowered(key);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "token", "key", "credential", "auth", "hash"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// The key is judged before the value's type, so a secret is hidden whether it is text, a number or
// data. Containers are shown only as a placeholder, which matters because their inner keys are not
// checked by mayHoldSecret.
std::string shown(std::string_view key, const plist::Value& value) {
  if (mayHoldSecret(key)) return "(redacted)";
  if (const auto* text = value.asString()) return *text;
  // The pointer tells whether the value is a boolean at all, and the dereference gives its value;
  // testing the pointer alone would print false as "true".
  if (const bool* flag = value.asBoolean()) return *flag ? "true" : "false";
  if (const auto* integer = value.asInteger()) return cli::formatInteger(*integer);
  if (const double* real = value.asReal()) return cli::formatReal(*real);
  if (value.asDictionary() != nullptr) return "(dictionary)";
  if (value.asArray() != nullptr) return "(array)";
  if (value.asData() != nullptr) return "(data)";
  return "(date)";
}

int runStatus(bool json) {
  // Three states have to be kept apart: no optional means nothing is cached, an empty dictionary
  // means the answer was that this device has no record, and a filled one is the record. In JSON
  // the first is null and the second an object without members.
  const std::optional<plist::Dictionary> record = QBGetCachedActivationRecord();
  std::string out;
  if (json) {
    {
      JsonObject top(out);
      top.string("root", QBCopyFileSystemRoot());
      {
        // The inner block ends the "flags" writer before "record" is started on the same parent
        // object and output string.
        JsonObject flags(top.member("flags"));
        for (const Flag& flag : kFlags) flags.boolean(flag.name, flagSet(flag));
      }
      if (record) {
        JsonObject r(top.member("record"));
        // Every value is written as a JSON string, so a boolean appears as "true" in quotes. The
        // raw key goes to shown(), so the redaction test sees it before any change made for
        // output.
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

// The record received here is not printed directly. On success runStatus reads the cached record
// again, so the output has the same form and the same redaction as the status action.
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

// The enrollment profile, for the device or `target`: the record (cached, else fetched), the
// profile from the management server it names, with the credentials when given, then the
// installation through the tools module.
int runInstall(const Target& target, const std::optional<std::string>& account,
               const std::optional<Secret>& password, bool json) {
  std::optional<plist::Dictionary> record;
  // An error here means the record could not be had at all, which is reported as Failed; an absent
  // or empty record without an error is the separate NotFound case below.
  if (std::optional<JXError> error = QBGetActivationRecord(&record)) {
    return reportFailure(kCommand, {FailureKind::Failed, "activation record", error, ""}, json);
  }
  if (!record || record->empty()) {
    return reportFailure(kCommand,
                         {FailureKind::NotFound, "activation record", std::nullopt,
                          "this device has no activation record"},
                         json);
  }
  // The dictionary is passed even when no credentials were given and is then empty, so the first
  // attempt without --account is what brings out the server's prompt.
  plist::Dictionary credentials;
  if (account) credentials.set("UserName", *account);
  if (password) credentials.set("Password", std::string(password->view()));
  std::optional<plist::Data> data;
  std::optional<JXError> error = QBGetActivationProfile(*record, &credentials, &data);
  // The credentials go no further than the exchange.
  credentials = plist::Dictionary();
  // Only this pair of domain and code is treated as a request for credentials and reported as
  // Refused; any other error falls through to the Failed report below. The test doesn't look at
  // whether credentials were sent, so a second request after sending them gives the same message.
  if (error && error->domain() == "ConfigProfilePluginDomain" && error->code() == 401) {
    const std::string* prompt = error->userInfo().getString("Prompt");
    std::string reason = "the management server asks for credentials";
    // The prompt comes from the server, so it is made printable before it reaches a terminal. A
    // prompt of "Staff login" gives: the management server asks for credentials: "Staff login"
    // (give them with --account NAME --password-stdin).
    if (prompt != nullptr && !prompt->empty()) reason += ": \"" + printable(*prompt) + "\"";
    reason += " (give them with --account NAME --password-stdin)";
    return reportFailure(kCommand, {FailureKind::Refused, "enrollment profile", std::nullopt,
                                    reason},
                         json);
  }
  // Success without data is a failure as well; `error` is then empty and the reason text carries
  // the explanation. Past this point `data` can be dereferenced.
  if (error || !data) {
    return reportFailure(kCommand,
                         {FailureKind::Failed, "enrollment profile", error,
                          "the management server did not hand out the enrollment profile"},
                         json);
  }
  // A target without a record is the device, and its `guid` stays empty.
  const std::optional<std::string> guid =
      target.record() != nullptr ? target.record()->generatedUID() : std::nullopt;
  // A user without a GUID must stop here. Otherwise `guid` would be empty just as for the device,
  // the call below would get a null pointer, and a profile meant for one user would be installed
  // as the device's.
  if (target.record() != nullptr && !guid) {
    return reportFailure(kCommand,
                         {FailureKind::NotFound, target.describe(), std::nullopt,
                          "the user's record has no GUID"},
                         json);
  }
  // The installed-profile hint is written anew by every installation that installed something.
  const std::string hint = pathUnderRoot(QB_CloudConfigRecordInstalledHintFlagFileLocation());
  struct stat before {};
  // The file's identity and time are taken before the installation, for comparison afterwards.
  // When there was no hint, its mere presence afterwards is enough proof.
  const bool hadHint = ::stat(hint.c_str(), &before) == 0;
  if (std::optional<JXError> failed = QBInstallActivationProfile(*data, guid ? &*guid : nullptr)) {
    return reportFailure(kCommand,
                         {classify(*failed), "enrollment profile", failed,
                          "not installed for " + target.describe()},
                         json);
  }
  // Without a tools module the installation answers nothing and installs nothing.
  struct stat after {};
  // The hint counts as rewritten when the inode, the seconds or the nanoseconds differ. Inode 40
  // at time 100.0 before and inode 41 at time 100.0 after is a new file and passes; the same three
  // values on both sides mean nothing was written. A hint missing afterwards is a failure in
  // either case.
  if (::stat(hint.c_str(), &after) != 0 ||
      (hadHint && after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
       after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)) {
    return reportFailure(kCommand,
                         {FailureKind::Failed, "enrollment profile", std::nullopt,
                          "the tools module installed nothing"},
                         json);
  }
  // Prints the state after the installation, so the flags shown already include what it changed.
  return runStatus(json);
}

// Checks run from cheap to costly: options, root, the credentials pair, the super-user, the
// password, the user, and only then the sandbox, which may start processes. The root must be
// applied before the target is resolved and the sandbox opened, since both come after it and
// depend on which system is meant.
int dispatchInstall(std::span<const std::string_view> args) {
  std::string error;
  std::optional<ParsedOptions> options = parseOptions(args, kInstallOptions, error);
  if (!options) return usageError(kCommand, "install: " + error);
  if (std::optional<int> status = applyRootOption(kCommand, *options)) return *status;
  const bool json = options->has("--json");
  const std::string* account = options->value("--account");
  // True when exactly one of the two was given: --account alone compares true with false and is an
  // error, while both or neither compare equal and go on.
  if ((account != nullptr) != options->has("--password-stdin")) {
    return usageError(kCommand, "install: --account and --password-stdin go together");
  }
  if (::geteuid() != 0) {
    Failure refused;
    refused.kind = FailureKind::Refused;
    refused.reason = "only the super-user installs the enrollment profile";
    return reportFailure(kCommand, refused, json);
  }
  // Read before anything is started, so a missing password costs nothing.
  std::optional<Secret> password;
  // Standard input is read only when an account was named, so a plain install never waits for
  // input.
  if (account != nullptr) {
    password = readSecretFromStandardInput();
    if (!password) {
      return reportFailure(kCommand,
                           {FailureKind::Failed, "enrollment profile", std::nullopt,
                            "no password on standard input (one line is expected)"},
                           json);
    }
  }
  Failure failure;
  // A missing --user passes null, which selects the device. An unknown user is reported here,
  // before anything has been started.
  std::optional<Target> target = resolveTarget(options->value("--user"), &failure);
  if (!target) return reportFailure(kCommand, failure, json);
  std::unique_ptr<Sandbox> sandbox =
      Sandbox::open(options->has("--keep-running"), {.cloudConfig = true}, &failure);
  if (!sandbox) {
    // Only the subject is replaced; the kind and reason that Sandbox::open filled in are kept.
    failure.subject = "enrollment";
    return reportFailure(kCommand, failure, json);
  }
  // The sandbox is a local of this function, so it stays open for the whole of runInstall.
  return runInstall(*target, account ? std::optional<std::string>(*account) : std::nullopt,
                    password, json);
}

int dispatchEnrollment(std::span<const std::string_view> args) {
  // The same help text serves two cases: asked for, it goes to standard output with success; with
  // no arguments at all it goes to standard error with the usage status, so a script doesn't take
  // it for a result.
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    writeText(args.empty() ? stderr : stdout, kEnrollmentHelp);
    return args.empty() ? cli::kExitUsage : cli::kExitOk;
  }
  const std::string_view action = args.front();
  // Branches off before the shared parsing, because its options are not in kOptions.
  if (action == "install") return dispatchInstall(args.subspan(1));
  // Checked before the options are parsed, so a wrong or left-out action is named as the problem.
  // With "enrollment --json" the first argument is "--json", which unknownActionText turns into a
  // message about the missing action.
  if (action != "status" && action != "fetch" && action != "skip" && action != "complete") {
    return usageError(kCommand, unknownActionText(action, "status, fetch, install, skip or complete"));
  }
  std::string error;
  std::optional<ParsedOptions> options = parseOptions(args.subspan(1), kOptions, error);
  if (!options) return usageError(kCommand, std::string(action) + ": " + error);
  if (std::optional<int> status = applyRootOption(kCommand, *options)) return *status;
  const bool json = options->has("--json");
  // Status returns before the super-user check and the sandbox: it reads the cached record and the
  // flag files and needs no agent to be started.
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
  // The fetch asks the root's cloud-configuration daemon.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(
      options->has("--keep-running"), {.cloudConfig = action == "fetch"}, &failure);
  if (!sandbox) {
    failure.subject = "enrollment";
    return reportFailure(kCommand, failure, json);
  }
  // Past this line the action is skip or complete, which is what the two-way choice of the state
  // below relies on.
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
    // Reported as Refused, so the caller gets a failing status and not a listing in which the
    // unset flag is easy to miss.
    return reportFailure(kCommand, refused, json);
  }
  // The listing reads the flags and the record anew, after the state was changed.
  return runStatus(json);
}

// Fills the `run` slot of the command, whose work goes through `dispatch`; were it ever called, it
// would answer with the usage status.
int unused(const ParsedOptions&) { return cli::kExitUsage; }

}  // namespace

// The option list is empty because the options depend on the action: dispatchEnrollment gets the
// raw arguments and picks the table itself.
const Command kEnrollmentCommand{"enrollment",
                                 "show the enrollment state; fetch the record; skip or complete",
                                 kEnrollmentHelp,
                                 {},
                                 unused,
                                 dispatchEnrollment};

}  // namespace qb::profiles
