// list: the installed profiles, of the device, of one user, or all the caller may see.
#include <quorbis/manager/QBProfileManager.h>

#include <optional>
#include <string>

#include "Commands.h"
#include "InstalledProfile.h"
#include "Json.h"
#include "Outcome.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Targets.h"
#include "common/ExitCodes.h"

namespace qb::profiles {
namespace {

// The flag beside each name tells whether a value follows the option: --user takes NAME and --root
// takes DIR, the others stand alone.
constexpr OptionSpec kListOptions[] = {
    {"--user", true},  {"--all", false}, {"--device", false},
    {"--json", false}, {"--root", true}, {"--keep-running", false},
};

constexpr std::string_view kListHelp =
    "usage: quorbis-profiles list [--user NAME | --all | --device] [--json] [--root DIR]\n"
    "                             [--keep-running]\n"
    "\n"
    "Lists the installed profiles: every one the caller may see (--all, the default: the\n"
    "super-user sees the device's and every user's, anyone else the device's and their own),\n"
    "the device's only (--device), or those of the user NAME (--user). Each profile shows its\n"
    "identifier, display name, for whom it is installed, UUID, installation date, payload types,\n"
    "signature and what its removal needs.\n"
    "\n"
    "  --user NAME     the profiles of this user\n"
    "  --all           every profile the caller may see (the default)\n"
    "  --device        the device's profiles\n"
    "  --json          print one JSON object: {\"ok\": true, \"profiles\": [...]}\n"
    "  --root DIR      work in the sandbox root DIR (see \"install --help\")\n"
    "  --keep-running  leave the agent started for the sandbox running\n"
    "\n"
    "Exit status: 0 listed (also when there are none), 1 failed, 2 usage error, 4 no such user,\n"
    "5 no agent (also one that went away while answering).\n";

// Refuses a bad combination of options first, then applies the root, resolves the target, opens
// the sandbox and only then asks the manager. Each step before the listing returns its own exit
// status, so nothing reaches standard output until the whole listing has been read.
int runList(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "list";
  const bool json = options.has("--json");
  // Each has() counts as 0 or 1. With --user and --all the sum is 2 and the command is refused;
  // with none it is 0, which later means every profile the caller may see.
  const int scopes =
      int(options.has("--user")) + int(options.has("--all")) + int(options.has("--device"));
  if (scopes > 1) return usageError(kCommand, "give at most one of --user, --all and --device");
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;

  Failure failure;
  std::optional<Target> target = resolveTarget(options.value("--user"), &failure);
  if (!target) return reportFailure(kCommand, failure, json);
  // Kept in a local to the end of the command. Being declared before `manager`, it is also
  // destroyed after it, so the sandbox stays open for as long as the manager is used here.
  std::unique_ptr<Sandbox> sandbox = Sandbox::open(options.has("--keep-running"), &failure);
  if (!sandbox) return reportFailure(kCommand, failure, json);

  const std::shared_ptr<QBProfileManager> manager = QBProfileManager::sharedProfileManager();
  std::string scope;
  // --all and no option at all take the same path: neither sets a single target, so `scope` stays
  // empty and the messages name nobody.
  const bool oneTarget = options.has("--device") || target->user;
  if (oneTarget) scope = " for " + target->describe();
  // Each profile is written as the listing is read, so that the command never holds the whole
  // store, only its text.
  std::string out;
  // The readable form puts the count before the profiles, and the count is known only at the end,
  // so the profiles gather here first.
  std::string entries;
  std::size_t count = 0;
  // Optional so that they exist only with --json and can be ended by hand below. They write into
  // `out`, which is declared before them and so outlives them on the early return too.
  std::optional<JsonObject> top;
  std::optional<JsonArray> list;
  if (json) {
    top.emplace(out);
    top->boolean("ok", true);
    list.emplace(top->member("profiles"));
  }
  auto write = [&](const std::shared_ptr<QBProfile>& profile) {
    ++count;
    if (json) {
      appendInstalledProfileJson(list->next(), *profile);
    } else {
      entries += '\n';
      entries += installedProfileText(*profile);
    }
  };
  // `write` works on locals by reference, and `count` is read right after, so the visit has to be
  // over when the call returns.
  const std::optional<JXError> failed = oneTarget
                                            ? manager->visitInstalledProfiles(target->record(), write)
                                            : manager->visitAllInstalledProfiles(write);
  // A listing that failed says nothing about what is installed: it is reported, never shown as
  // an empty list, nor as the part read before it failed.
  if (failed) {
    return reportFailure(kCommand, listingFailure(*failed, "cannot list the profiles" + scope),
                         json);
  }

  if (json) {
    // The array lies inside the object, so it must end first, and both must end before the newline
    // is added.
    list.reset();
    top.reset();
    out += '\n';
  } else if (count == 0) {
    out = "No profiles are installed" + scope + ".\n";
  } else {
    // With one profile the line starts "1 profile is installed", with three "3 profiles are
    // installed"; each entry then follows after a blank line.
    out = std::to_string(count) + (count == 1 ? " profile is" : " profiles are") + " installed" +
          scope + ":\n" + entries;
  }
  writeText(stdout, out);
  return cli::kExitOk;
}

}  // namespace

const Command kListCommand{"list", "list the installed profiles", kListHelp, kListOptions, runList};

}  // namespace qb::profiles
