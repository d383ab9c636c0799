// show and validate: decode one document as an installer would, then describe it in full or give
// a one-line verdict.
#include <quorbis/plugins/PayloadPresentation.h>
#include <quorbis/profile/QBProfile.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Commands.h"
#include "ProfileReport.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "common/ExitCodes.h"
#include "common/Files.h"

namespace qb::profiles {
namespace {

// The options of validate. It has no --no-plugins because it never asks the plug-ins.
constexpr OptionSpec kDocumentOptions[] = {
    {"--path", true},
    {"--json", false},
    {"--root", true},
};

constexpr OptionSpec kShowOptions[] = {
    {"--path", true},
    {"--json", false},
    {"--root", true},
    {"--no-plugins", false},
};

constexpr std::string_view kShowHelp =
    "usage: quorbis-profiles show --path FILE [--json] [--root DIR] [--no-plugins]\n"
    "\n"
    "Decodes FILE as an installer would (a property list, a signed message, with or without\n"
    "encrypted payloads) and prints everything it says: identity, type, scope, removal rules,\n"
    "payloads, whether it was signed and encrypted, the verification state and the signer.\n"
    "For each payload a plug-in owns, it also prints what the plug-in says of it: its display\n"
    "information, the fields still to be filled in, and its warnings (the plug-ins are reached\n"
    "as for install; when they cannot be, a note on standard error says why).\n"
    "\n"
    "  --path FILE   the profile document; \"-\" reads standard input\n"
    "  --json        print one JSON object instead (see \"quorbis-profiles JSON\" in the README)\n"
    "  --root DIR    the file-system root under which the trust anchors, recipient identities\n"
    "                and user trust folder are found (default \"/\", or QUORBIS_ROOT)\n"
    "  --no-plugins  do not ask the plug-ins\n"
    "\n"
    "Exit status: 0 shown, 1 the document does not decode or is not valid (the error's domain,\n"
    "code and message are printed), 2 a usage error.\n";

constexpr std::string_view kValidateHelp =
    "usage: quorbis-profiles validate --path FILE [--json] [--root DIR]\n"
    "\n"
    "Decodes and validates FILE as an installer would and prints one line:\n"
    "  FILE: valid (unsigned)\n"
    "  FILE: valid (signed, trusted: SIGNER)\n"
    "  FILE: valid (signed, not trusted: SIGNER)\n"
    "  FILE: invalid: DOMAIN CODE: MESSAGE\n"
    "\", encrypted\" is added inside the parentheses when the payloads were encrypted. A signer\n"
    "that is not trusted does not make the document invalid: installers show it and go on.\n"
    "\n"
    "  --path FILE  the profile document; \"-\" reads standard input\n"
    "  --json       print the same JSON object as \"show --json\"\n"
    "  --root DIR   the file-system root (default \"/\", or QUORBIS_ROOT)\n"
    "\n"
    "Exit status: 0 valid, 1 invalid, 2 a usage error.\n";

// Writes by length rather than as a format string, so percent signs or NUL bytes from a document
// come out unchanged.
void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// What the owning plug-ins say of each payload, into the report; why not, when they could not be
// asked.
std::optional<std::string> addPresentation(Report& report,
                                           const std::shared_ptr<QBProfile>& profile) {
  Failure failure;
  // The sandbox must outlive the query below, since its lease keeps the agent and plug-in services
  // up. It passes false, so if this command is the last one out, whatever was started for the root
  // is stopped on return.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(false, &failure);
  if (!sandbox) {
    return failure.error ? failure.error->localizedDescription() : failure.reason;
  }
  std::optional<JXError> error;
  std::optional<plist::Array> presentation =
      QB_CopyProfilePresentation(profile, kQBComputerLevel, &error);
  // An absent array is a failure, with a fallback text when no error came with it. An empty array
  // is a valid answer and merely adds nothing.
  if (!presentation) return error ? error->localizedDescription() : std::string("no answer");
  // Entries come in payload order, one per payload dictionary: each goes to the first payload of
  // the report, from where the last one went, with the same UUID and type.
  std::vector<PayloadSummary>& payloads = report.profile->payloads;
  // Moving `next` past each match keeps duplicates apart. With payloads A, B, A and entries A, A,
  // the first entry takes index 0 and sets `next` to 1; the second skips B and takes index 2.
  std::size_t next = 0;
  for (const plist::Value& each : *presentation) {
    const plist::Dictionary* entry = each.asDictionary();
    if (entry == nullptr) continue;
    // A key missing from the entry, or not a string there, matches only a payload that lacks the
    // field too. A payload without the field never matches an entry that has it.
    auto same = [&](const std::optional<std::string>& mine, std::string_view key) {
      const std::string* theirs = entry->getString(key);
      return theirs != nullptr ? mine == *theirs : !mine.has_value();
    };
    std::size_t i = next;
    while (i < payloads.size() &&
           !(same(payloads[i].uuid, "PayloadUUID") && same(payloads[i].type, "PayloadType"))) {
      ++i;
    }
    // An entry that matches nothing is dropped and `next` stays put, so later entries can still
    // find their payloads.
    if (i == payloads.size()) continue;
    next = i + 1;
    // The entry is kept only if it has something to show; otherwise the payload's presentation
    // stays unset.
    if (entry->contains("DisplayInformation") || entry->contains("MissingFields") ||
        entry->contains("Warnings")) {
      payloads[i].presentation = *entry;
    }
  }
  // Nothing returned means success; a string is the reason for the caller's note.
  return std::nullopt;
}

// Full is the form of show, Verdict the one-line form of validate. --json overrides the layout of
// both, but only Full asks the plug-ins.
enum class Form { Full, Verdict };

// Runs both commands. A missing --path is reported before the root is applied or any input is
// read.
int describe(std::string_view command, const ParsedOptions& options, Form form) {
  const std::string* path = options.value("--path");
  if (path == nullptr) {
    return usageError(command, "missing --path FILE");
  }
  // Must come before decoding, because the trust anchors and recipient identities are looked up
  // under the root. A value here is an exit status that ends the command.
  if (std::optional<int> status = applyRootOption(command, options)) {
    return *status;
  }

  std::string readError;
  std::shared_ptr<const cli::Bytes> bytes = cli::readInput(*path, readError);
  std::shared_ptr<QBProfile> profile;
  // Unreadable input becomes a report as well, so it goes through the same rendering and exit
  // status as a document that does not decode.
  Report report =
      bytes ? describeProfile(*bytes, &profile) : describeUnreadable("cannot read: " + readError);
  const std::string file = cli::displayName(*path);
  // Plug-ins are asked only about a document that decoded, so a bad one never causes an agent to
  // be started.
  if (form == Form::Full && report.profile && profile && !options.has("--no-plugins")) {
    if (std::optional<std::string> why = addPresentation(report, profile)) {
      // Goes to standard error so that JSON on standard output stays parseable. The exit status
      // does not change, as the document itself was still shown.
      write(stderr, "note: the plug-ins were not asked about the payloads: " + *why + "\n");
    }
  }

  if (options.has("--json")) {
    write(stdout, renderJson(report));
  } else if (form == Form::Verdict) {
    // An invalid verdict also goes to standard output, because for validate it is the result asked
    // for.
    write(stdout, renderVerdict(report, file));
  } else if (report.profile) {
    write(stdout, renderText(report, file));
  } else {
    // For show the verdict stands in for the description it could not give, so it goes to standard
    // error and standard output stays empty.
    write(stderr, renderVerdict(report, file));
  }
  // The status depends only on whether a profile was decoded: an untrusted signer or plug-ins that
  // did not answer still give success.
  return report.profile ? cli::kExitOk : cli::kExitFailure;
}

int runShow(const ParsedOptions& options) { return describe("show", options, Form::Full); }
int runValidate(const ParsedOptions& options) {
  return describe("validate", options, Form::Verdict);
}

}  // namespace

// The option table listed here decides what each command accepts, so a new option must go into its
// table and its help text as well as into describe.
const Command kShowCommand{"show", "print everything a profile document says", kShowHelp,
                           kShowOptions, runShow};
const Command kValidateCommand{"validate", "check a profile document and print a verdict",
                               kValidateHelp, kDocumentOptions, runValidate};

}  // namespace qb::profiles
