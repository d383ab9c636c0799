// install: decode a profile document as show does, then install it for the device or one user
// through the profile manager, which has the payload plug-ins validate and apply it and files it
// with the agent.
#include <quorbis/agent/DirectoryProfiles.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/plugins/PayloadPresentation.h>
#include <quorbis/profile/QBProfile.h>

#include <string>

#include "Commands.h"
#include "DirectoryProfiles.h"
#include "InstalledProfile.h"
#include "Outcome.h"
#include "Presentation.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Secret.h"
#include "Targets.h"
#include "common/ExitCodes.h"
#include "common/Files.h"

namespace qb::profiles {
namespace {

// A true flag marks an option that takes a value. --path and --directory-uuid are both listed as
// optional here; that exactly one is given is checked in runInstall.
constexpr OptionSpec kInstallOptions[] = {
    {"--path", true},  {"--user", true}, {"--password-stdin", false},
    {"--json", false}, {"--root", true}, {"--keep-running", false},
    {"--directory-uuid", true},
};

constexpr std::string_view kInstallHelp =
    "usage: quorbis-profiles install --path FILE [--user NAME] [--password-stdin] [--json]\n"
    "                                [--root DIR] [--keep-running]\n"
    "       quorbis-profiles install --directory-uuid UUID [--user NAME] [...]\n"
    "\n"
    "Installs the profile document FILE for the device, or for the user NAME. The document is\n"
    "decoded and checked as \"validate\" does; the payload plug-ins then validate and apply its\n"
    "payloads and the management agent keeps the record. A profile with the same identifier\n"
    "installed for the same target is replaced. A signer that is not trusted does not stop the\n"
    "installation; the result says so. A profile whose plug-ins still need a required field\n"
    "filled in (a password left empty) is refused, naming the field and its key.\n"
    "\n"
    "Replacing an installed profile removes it, so its locks hold as for \"remove\": one locked\n"
    "by a removal password needs that password (--password-stdin) or an administrator's\n"
    "authorization, one whose removal is disallowed needs the authorization.\n"
    "\n"
    "  --path FILE      the profile document; \"-\" reads standard input\n"
    "  --directory-uuid UUID\n"
    "                   instead of a file, the profile a directory record holds with this\n"
    "                   attribute UUID (see \"directory list\"): the user's, their groups' or,\n"
    "                   without --user, the computer's; it is installed as directory-installed\n"
    "  --user NAME      install for this user instead of the device\n"
    "  --password-stdin read the removal password of the installed profile it replaces from\n"
    "                   standard input (not with --path -)\n"
    "  --json           print the result as one JSON object\n"
    "  --root DIR       work in the sandbox root DIR: what it lacks is put in place, and an\n"
    "                   agent is started for it when none answers there\n"
    "  --keep-running   leave the agent and plug-ins started for the sandbox running\n"
    "\n"
    "Exit status: 0 installed, 1 failed (the document or the installation), 2 usage error,\n"
    "3 refused (not permitted, or the replaced profile is locked), 4 no such user, 5 no agent.\n";

// Declared ahead because runInstall, which comes first, ends in one of these two.
int installAndReport(const std::shared_ptr<QBProfile>& profile, const Target& target,
                     const std::optional<Secret>& password, bool json);
int installFromDirectory(const ParsedOptions& options, std::string_view uuid);

// Runs everything that can fail without side effects first: options, target, reading, decoding and
// the password. Only then is the sandbox opened, the required fields checked and the profile
// installed. Keep new checks of the input above Sandbox::open, so that a bad document does not
// start an agent.
int runInstall(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "install";
  const bool json = options.has("--json");
  const std::string* path = options.value("--path");
  const std::string* directoryUUID = options.value("--directory-uuid");
  // Together with the next test this leaves exactly one source, so below the directory branch path
  // cannot be null.
  if (path == nullptr && directoryUUID == nullptr) return usageError(kCommand, "missing --path FILE");
  if (path != nullptr && directoryUUID != nullptr) {
    return usageError(kCommand, "give only one of --path FILE and --directory-uuid UUID");
  }
  // Applied before the two ways of installing part, so that both the file and the directory source
  // work on the chosen root.
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;
  if (directoryUUID != nullptr) return installFromDirectory(options, *directoryUUID);

  const std::string file = cli::displayName(*path);
  const bool passwordFromInput = options.has("--password-stdin");
  // Standard input can serve only one of them: reading the document from it would leave no line
  // for the password.
  if (passwordFromInput && *path == "-") {
    return usageError(kCommand, "--password-stdin cannot be used with --path -");
  }
  Failure failure;
  // Settled before the document is read, so an unknown user is reported even when the file is bad
  // as well.
  std::optional<Target> target = resolveTarget(options.value("--user"), &failure);
  if (!target) return reportFailure(kCommand, failure, json);

  std::string readError;
  // A null result means the input could not be read, with the cause in readError. Empty input that
  // was read is not caught here but left to the decoder.
  std::shared_ptr<const cli::Bytes> bytes = cli::readInput(*path, readError);
  if (!bytes) {
    return reportFailure(
        kCommand, {FailureKind::Failed, file, std::nullopt, "cannot read: " + readError}, json);
  }
  std::optional<JXError> decodeError;
  // Until this succeeds messages can only name the file; afterwards they name the profile by its
  // label.
  std::shared_ptr<QBProfile> profile = QBProfile::initWithData(*bytes, &decodeError);
  if (!profile) {
    return reportFailure(
        kCommand, {FailureKind::Failed, file, decodeError, "not a valid profile document"}, json);
  }

  // Read before anything is started, so a missing password costs nothing.
  std::optional<Secret> password;
  // Without the flag the password stays unset, which is different from an empty one:
  // installAndReport passes on "no password" and words its refusal accordingly.
  if (passwordFromInput) {
    password = readSecretFromStandardInput();
    if (!password) {
      return reportFailure(kCommand,
                           {FailureKind::Failed, profileLabel(*profile), std::nullopt,
                            "no password on standard input (one line is expected)"},
                           json);
    }
  }

  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) {
    // The failure comes from opening the sandbox, which is given no profile, so the subject is
    // filled in here.
    failure.subject = profileLabel(*profile);
    return reportFailure(kCommand, failure, json);
  }
  // A plug-in that still needs a field filled in (a password) would only refuse the payload, or
  // install it incomplete: say which field, before anything changes.
  std::optional<JXError> presentationError;
  // The presentation is asked for at the level the profile is going to. The device has no user
  // record and gets kQBComputerLevel; a user gets the generated UID, or the computer level too if
  // the record has none.
  const std::string guid =
      target->record() != nullptr
          ? target->record()->generatedUID().value_or(std::string(kQBComputerLevel))
          : std::string(kQBComputerLevel);
  // If no presentation comes back the check is skipped, and the installation below decides by its
  // own result.
  if (std::optional<plist::Array> presentation =
          QB_CopyProfilePresentation(profile, guid, &presentationError)) {
    const std::vector<MissingField> missing = requiredMissingFields(*presentation);
    if (!missing.empty()) {
      // Lists all missing fields in one message, so they can be filled in together. Two fields
      // give: "Password" (key K1) of payload U1; "PIN" (key K2) of payload U2. The separator goes
      // before every field but the first.
      std::string reason = "a required field is still missing: ";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) reason += "; ";
        reason += "\"" + missing[i].label + "\" (key " + missing[i].key + ") of payload " +
                  missing[i].payloadUUID;
      }
      // The labels and keys are not escaped one by one; printable is applied once to the finished
      // sentence.
      return reportFailure(
          kCommand, {FailureKind::Failed, profileLabel(*profile), std::nullopt, printable(reason)},
          json);
    }
  }
  return installAndReport(profile, *target, password, json);
}

// The common end of both sources. It expects a decoded profile and a sandbox the caller still
// holds, since it opens none itself, and it turns the manager's answer into the output and the
// exit status.
int installAndReport(const std::shared_ptr<QBProfile>& profile, const Target& target,
                     const std::optional<Secret>& password, bool json) {
  constexpr std::string_view kCommand = "install";
  // A null record stands for the device. The password is passed as a view into the caller's
  // Secret, which must stay alive until the call returns; an unset one stays unset.
  const std::optional<JXError> error = QBProfileManager::sharedProfileManager()->installProfile(
      profile, target.record(),
      password ? std::optional<std::string_view>(password->view()) : std::nullopt);
  if (error) {
    // The kind from classify holds for all errors but the one singled out below, which becomes a
    // refusal with a reason of its own.
    FailureKind kind = classify(*error);
    std::string reason = "not installed for " + target.describe();
    // An installation fails with the removal's "cannot remove" only when the installed revision
    // it would replace is locked.
    if (error->domain() == kProfileManagerErrorDomain &&
        error->code() == kQBProfileManagerError_UnableToRemoveProfile) {
      kind = FailureKind::Refused;
      // The wording depends on whether a password was given, as the error alone does not tell a
      // wrong password from a removal that is disallowed.
      reason = std::string("the installed profile it replaces is locked (") +
               (password ? "the password does not match, or its removal is disallowed"
                         : "no password given, or its removal is disallowed") +
               "; no administrator authorization)";
    }
    return reportFailure(kCommand, {kind, profileLabel(*profile), error, reason}, json);
  }

  if (json) {
    writeText(stdout, installedProfileResult("installed", *profile));
  } else {
    std::string text = "Installed " + profileLabel(*profile) + " for " + target.describe();
    // The signature state is part of the success message because an untrusted signer does not stop
    // the installation.
    text += " (" + verificationWords(*profile) + ").\n";
    writeText(stdout, text);
  }
  return cli::kExitOk;
}

// The profile a directory record holds, installed with the user data that marks it as installed
// from the directory.
int installFromDirectory(const ParsedOptions& options, std::string_view uuid) {
  constexpr std::string_view kCommand = "install";
  const bool json = options.has("--json");
  // This path passes no password on, so the option is refused rather than silently ignored.
  if (options.has("--password-stdin")) {
    return usageError(kCommand, "--password-stdin cannot be used with --directory-uuid");
  }
  Failure failure;
  const std::string* userName = options.value("--user");
  std::optional<Target> target = resolveTarget(userName, &failure);
  if (!target) return reportFailure(kCommand, failure, json);
  // Opened before the document is fetched and decoded, the reverse of runInstall, so a bad
  // directory profile is noticed only after the sandbox has been opened.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);
  // An empty user name asks for the computer's record. The name decides where the profile is
  // looked up, the target where it is installed, and both come from the same --user.
  std::optional<plist::Dictionary> info =
      directoryProfileWithUUID(userName != nullptr ? *userName : "", uuid, &failure);
  if (!info) return reportFailure(kCommand, failure, json);
  std::optional<JXError> decodeError;
  std::shared_ptr<QBProfile> profile =
      QBProfile::initWithData(info->find("Data")->asData()->toVector(), &decodeError);
  if (!profile) {
    // There is no profile to take a label from yet, so the failure names the UUID that was asked
    // for.
    return reportFailure(kCommand,
                         {FailureKind::Failed, std::string(uuid), decodeError,
                          "the directory profile is not a valid profile document"},
                         json);
  }
  // Must happen before installAndReport, so that the marks are on the profile when the manager
  // receives it. setUserData takes the value first and the key second.
  for (const auto& entry : GetUserDataForKYProfile(*info)) {
    profile->setUserData(entry.value, entry.key);
  }
  return installAndReport(profile, *target, std::nullopt, json);
}

}  // namespace

// One command serves both sources; runInstall tells them apart by the options.
const Command kInstallCommand{"install", "install a profile for the device or a user", kInstallHelp,
                              kInstallOptions, runInstall};

}  // namespace qb::profiles
