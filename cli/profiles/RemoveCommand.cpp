// remove: take an installed profile away from the device or one user, under its locks: a removal
// password, or the removal-disallowed flag, which an administrator's authorization overrides.
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/profile/QBProfile.h>

#include <unistd.h>

#include <string>

#include "Commands.h"
#include "InstalledProfile.h"
#include "Outcome.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Secret.h"
#include "Targets.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// The second member tells whether the option takes a value: runRemove reads those marked true with
// value() and the others with has().
constexpr OptionSpec kRemoveOptions[] = {
    {"--identifier", true}, {"--user", true}, {"--password-stdin", false},
    {"--json", false},      {"--root", true}, {"--keep-running", false},
};

constexpr std::string_view kRemoveHelp =
    "usage: quorbis-profiles remove --identifier ID [--user NAME] [--password-stdin] [--json]\n"
    "                               [--root DIR] [--keep-running]\n"
    "\n"
    "Removes the installed profile with the identifier ID from the device, or from the user\n"
    "NAME. The payload plug-ins take back what they applied and the managed preferences are\n"
    "composed again.\n"
    "\n"
    "A profile locked by a removal password needs that password, or an administrator's\n"
    "authorization; one whose removal is disallowed needs the authorization. The password is\n"
    "never taken from the command line: with --password-stdin it is the first line of standard\n"
    "input; otherwise, when the profile has one and a terminal is at hand, it is asked for\n"
    "there without echo (an empty answer tries the administrator's authorization instead).\n"
    "\n"
    "  --identifier ID   the profile's identifier (\"PayloadIdentifier\")\n"
    "  --user NAME       remove it from this user instead of the device\n"
    "  --password-stdin  read the removal password from standard input\n"
    "  --json            print the result as one JSON object\n"
    "  --root DIR        work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running    leave the agent and plug-ins started for the sandbox running\n"
    "\n"
    "Exit status: 0 removed, 1 failed, 2 usage error, 3 refused (wrong password, locked, not\n"
    "permitted), 4 no such profile or user, 5 no agent.\n";

// The installed profile with `identifier` for the target, null when there is none, or why the
// installed profiles could not be listed.
qb::Expected<std::shared_ptr<QBProfile>, JXError> findInstalled(const std::string& identifier,
                                                                const Target& target) {
  qb::Expected<QBProfileSet, JXError> profiles =
      QBProfileManager::sharedProfileManager()->installedProfilesWithIdentifier(identifier,
                                                                                target.record());
  if (!profiles) return qb::Unexpected(std::move(profiles).error());
  for (const std::shared_ptr<QBProfile>& profile : *profiles) {
    // The returned set is checked again for an exact match, so the caller never gets a profile
    // with another identifier. An empty set, or one without a match, ends in the null pointer
    // below, which is not an error here.
    if (profile->profileIdentifier() == identifier) return profile;
  }
  return std::shared_ptr<QBProfile>();
}

// Settles everything that needs no agent first (options, root, target, piped password), then opens
// the sandbox, looks the profile up and asks the manager to remove it. The locks are not enforced
// here: the manager decides, and this function only gathers the password and explains a refusal.
int runRemove(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "remove";
  const bool json = options.has("--json");
  const std::string* identifier = options.value("--identifier");
  if (identifier == nullptr) return usageError(kCommand, "missing --identifier ID");
  // A status comes back only for a bad --root; nullopt means go on. This has to precede
  // Sandbox::open, which chooses by the root in force between checking for a running agent and
  // setting up a sandbox.
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;

  Failure failure;
  std::optional<Target> target = resolveTarget(options.value("--user"), &failure);
  if (!target) return reportFailure(kCommand, failure, json);

  // Read before anything is started, so a missing password costs nothing.
  std::optional<Secret> password;
  if (options.has("--password-stdin")) {
    password = readSecretFromStandardInput();
    if (!password) {
      return reportFailure(kCommand,
                           {FailureKind::Failed, *identifier, std::nullopt,
                            "no password on standard input (one line is expected)"},
                           json);
    }
  }

  // Not used by name again, but it must live until the function returns: its destructor gives up
  // the lease on the sandbox root, and the last command out stops what was started there.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) {
    failure.subject = *identifier;
    return reportFailure(kCommand, failure, json);
  }
  qb::Expected<std::shared_ptr<QBProfile>, JXError> found = findInstalled(*identifier, *target);
  if (!found) {
    Failure listing = listingFailure(
        found.error(), "cannot list the profiles installed for " + target->describe());
    listing.subject = *identifier;
    return reportFailure(kCommand, listing, json);
  }
  // Kept past the removal, because both the failure report and the success output still describe
  // the profile from this object.
  const std::shared_ptr<QBProfile> installed = *found;
  if (!installed) {
    return reportFailure(kCommand,
                         {FailureKind::NotFound, *identifier, std::nullopt,
                          "no such profile is installed for " + target->describe()},
                         json);
  }
  const bool locked = installed->haveRemovalPassword() || installed->removaldisallowed();
  // Asks only when a password could help and someone can type it. Without a terminal the removal
  // is still tried with no password, so a script does not hang here.
  if (!password && installed->haveRemovalPassword() && ::isatty(STDIN_FILENO) == 1) {
    password = promptForSecret("Removal password for " + profileLabel(*installed) + ": ");
    // An empty answer becomes no password at all, so the manager gets nullopt instead of an empty
    // string and a refusal reads "no password given".
    if (password && password->view().empty()) password.reset();
  }

  // An empty optional means success. The view passed in points into `password`, which has to
  // outlive the call.
  const std::optional<JXError> error =
      QBProfileManager::sharedProfileManager()->uninstallProfileByIdentifier(
          *identifier, target->record(),
          password ? std::optional<std::string_view>(password->view()) : std::nullopt);
  if (error) {
    FailureKind kind = classify(*error);
    // A locked profile that could not be removed was refused by its lock (the super-user holds
    // every right, so for it the same error is a failure of the removal itself).
    if (locked && ::geteuid() != 0 && error->domain() == kProfileManagerErrorDomain &&
        error->code() == kQBProfileManagerError_UnableToRemoveProfile) {
      kind = FailureKind::Refused;
    }
    std::string reason = "not removed from " + target->describe();
    if (kind == FailureKind::Refused && locked && ::geteuid() != 0) {
      // Being locked without a removal password can only mean that removal is disallowed, so that
      // is tested first. For example, a user other than the super-user who types a wrong password
      // gets UnableToRemoveProfile, the kind becomes Refused and the reason says "the password
      // does not match". A profile with both locks is reported by its password.
      const char* lock = !installed->haveRemovalPassword() ? "its removal is disallowed"
                         : password                        ? "the password does not match"
                                                           : "no password given";
      reason = std::string("removal is locked (") + lock + ", and no administrator authorization)";
    }
    return reportFailure(kCommand, {kind, profileLabel(*installed), error, reason}, json);
  }

  if (json) {
    writeText(stdout, installedProfileResult("removed", *installed));
  } else {
    writeText(stdout,
              "Removed " + profileLabel(*installed) + " from " + target->describe() + ".\n");
  }
  return cli::kExitOk;
}

}  // namespace

const Command kRemoveCommand{"remove", "remove an installed profile", kRemoveHelp, kRemoveOptions,
                             runRemove};

}  // namespace qb::profiles
