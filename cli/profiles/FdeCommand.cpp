// fde escrow, fde status: the recovery key of disk encryption handed over for escrow, and whether
// an installed profile asks for that.
#include <quorbis/accounts/RecoveryKeyEscrow.h>
#include <quorbis/foundation/FileSystemRoot.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "Commands.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Secret.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// A true flag marks an option that takes a value. No option takes the key itself, only
// --key-stdin, which says where to read it.
constexpr OptionSpec kEscrowOptions[] = {
    {"--key-stdin", false}, {"--json", false}, {"--root", true}, {"--keep-running", false}};
constexpr OptionSpec kStatusOptions[] = {
    {"--json", false}, {"--root", true}, {"--keep-running", false}};

constexpr std::string_view kEscrowHelp =
    "usage: quorbis-profiles fde escrow --key-stdin [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "Escrows a disk-encryption recovery key (a LUKS recovery passphrase, say) as the installed\n"
    "recovery-key escrow payload asks: the key, read as one line from standard input, is\n"
    "encrypted to the payload's certificate and only that envelope is kept, in a file only the\n"
    "super-user can read, for the management client to collect. The key itself is never taken\n"
    "from the command line, printed, logged or written anywhere.\n"
    "\n"
    "  --key-stdin     read the key from standard input (required)\n"
    "  --json          print the result as one JSON object\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 escrowed, 1 failed (no escrow configured, or it cannot be used), 2 usage\n"
    "error, 3 refused (not the super-user), 5 no agent.\n";

constexpr std::string_view kStatusHelp =
    "usage: quorbis-profiles fde status [--json] [--root DIR] [--keep-running]\n"
    "\n"
    "Shows whether the disk-encryption recovery key is redirected to escrow: mode 0 redirected\n"
    "(with where it goes and the certificate it is encrypted to), 1 an escrow payload is\n"
    "installed but cannot be used, 2 not redirected; and whether an escrowed key waits for\n"
    "collection.\n"
    "\n"
    "  --json          print one JSON object\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 reported, 2 usage error, 5 no agent.\n";

// Returns an empty string alike when there is no location, when it is not a dictionary and when
// the key is missing or not a string. Callers can print or test the result without looking at the
// location first, and the JSON shows such a member as "" and not as null.
std::string locationText(const std::optional<plist::Value>& location, std::string_view key) {
  const plist::Dictionary* d = location ? location->asDictionary() : nullptr;
  const std::string* value = d != nullptr ? d->getString(key) : nullptr;
  return value != nullptr ? *value : std::string();
}

// Goes from the cheapest check to the step that changes something: the flag, the root, the key,
// the sandbox, then the escrow itself. Each failure returns at once, so the escrow call is reached
// only with a non-empty key and an open sandbox.
int runEscrow(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "fde escrow";
  const bool json = options.has("--json");
  if (!options.has("--key-stdin")) {
    return usageError(kCommand, "the key is read from standard input only: give --key-stdin");
  }
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;
  // Read before anything is started, so a missing key costs nothing.
  std::optional<Secret> key = readSecretFromStandardInput();
  // No line at all and an empty line end the same way, so an empty key is never handed to the
  // library.
  if (!key || key->view().empty()) {
    return reportFailure(
        kCommand,
        {FailureKind::Failed, "", std::nullopt, "no key on standard input (one line is expected)"},
        json);
  }
  Failure failure;
  // Held by the function until it returns, so what was opened stays in place for the escrow call
  // and for the location query after it.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);
  // Declared outside the block because it is judged after the key's copy has gone out of scope.
  std::optional<JXError> error;
  {
    // The one copy the library is given is wiped as soon as it is done with it.
    plist::Value value{std::string(key->view())};
    error = QB_FDESavePRKForEscrow(value);
    std::string* held = const_cast<std::string*>(value.asString());
    std::fill(held->begin(), held->end(), '\0');
  }
  if (error) {
    // classify chooses the kind, and with it the exit status; code -54 is reported as a refusal
    // whatever classify made of it.
    FailureKind kind = classify(*error);
    if (error->code() == -54) kind = FailureKind::Refused;
    return reportFailure(kCommand, {kind, "", error, "the recovery key was not escrowed"}, json);
  }
  std::optional<plist::Value> location;
  // Asked only once the key is escrowed, and only for the report. No error is collected: if no
  // location comes back, the report has empty texts and the command still succeeds.
  QB_FDEGetPRKEscrowRedirectionInfo(&location, nullptr);
  if (json) {
    std::string out;
    {
      // The closing brace is appended when this scope ends, which has to happen before the line is
      // written.
      JsonObject top(out);
      top.boolean("ok", true);
      // The path is reported as the location gives it, without the root in front; runStatus adds
      // the root only to look the file up.
      top.string("escrowFile", jsonSafe(locationText(location, "EscrowFile")));
    }
    writeText(stdout, out + "\n");
  } else {
    writeText(stdout, "Recovery key escrowed to " +
                          printable(locationText(location, "CertificateSubject")) + " (" +
                          printable(locationText(location, "EscrowFile")) + ").\n");
  }
  return cli::kExitOk;
}

// Reports a state and does not judge it: once the sandbox is open, each mode leads to exit status
// 0, and a script has to read the mode from the output.
int runStatus(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "fde status";
  const bool json = options.has("--json");
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;
  Failure failure;
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);
  std::optional<plist::Value> location;
  std::optional<JXError> error;
  // The mode carries the answer, while the error only adds an explanation. Both may be set
  // together, so an error here is shown as a problem and does not end the command.
  const std::int64_t mode = QB_FDEGetPRKEscrowRedirectionInfo(&location, &error);
  const std::string file = locationText(location, "EscrowFile");
  struct stat st {};
  // The root is simply put in front: "/tmp/box" and "/a/key" give "/tmp/box/a/key". The test for
  // an empty path must come first, or stat would look at the root directory itself, find it and
  // report a key as waiting. If stat fails for any reason, no key is reported.
  const bool escrowed = !file.empty() && ::stat((QBCopyFileSystemRoot() + file).c_str(), &st) == 0;
  std::string out;
  if (json) {
    {
      JsonObject top(out);
      top.boolean("ok", true);
      top.integer("mode", mode);
      // Derived from the mode, so the two members cannot disagree.
      top.boolean("redirected", mode == kQBFDEPRKRedirected);
      top.string("location", jsonSafe(locationText(location, "Location")));
      top.string("certificate", jsonSafe(locationText(location, "CertificateSubject")));
      top.string("profile", jsonSafe(locationText(location, "ProfileIdentifier")));
      top.boolean("keyEscrowed", escrowed);
      // The JSON carries the error in every mode, and null when there is none; the text output
      // leaves it out when the mode is not redirected.
      top.string("problem",
                 error ? std::optional(jsonSafe(error->localizedDescription())) : std::nullopt);
    }
    out += "\n";
  } else {
    out = "Recovery-key escrow: mode " + std::to_string(mode) + " (";
    // Any mode other than the two named reads as not redirected.
    out += mode == kQBFDEPRKRedirected            ? "redirected"
           : mode == kQBFDEPRKRedirectionUnusable ? "configured but unusable"
                                                  : "not redirected";
    out += ")\n";
    // Location, certificate, profile and escrowed key are shown only for a working redirection. In
    // the other modes the text output omits them, whereas the JSON keeps the members and leaves
    // their texts empty where nothing is known.
    if (mode == kQBFDEPRKRedirected) {
      out += "  location:    " + printable(locationText(location, "Location")) + "\n";
      out += "  certificate: " + printable(locationText(location, "CertificateSubject")) + "\n";
      out += "  profile:     " + printable(locationText(location, "ProfileIdentifier")) + "\n";
      out +=
          std::string("  escrowed key: ") + (escrowed ? "waiting for collection" : "none") + "\n";
    }
    // When nothing is redirected the first line already tells the whole state, so an error is not
    // added as a problem.
    if (error && mode != kQBFDEPRKNotRedirected) {
      out += "  problem:     " + printable(error->localizedDescription()) + "\n";
    }
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

}  // namespace

// The name holds both words of the command line, and the handler stands in the slot for parsed
// options, so it does no parsing of its own.
const Command kFdeEscrowCommand{"fde escrow", "escrow a disk-encryption recovery key", kEscrowHelp,
                                kEscrowOptions, runEscrow};
const Command kFdeStatusCommand{"fde status", "show whether the recovery key is escrowed",
                                kStatusHelp, kStatusOptions, runStatus};

}  // namespace qb::profiles
