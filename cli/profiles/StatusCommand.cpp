// status: whether the agent answers, how many profiles it keeps and where, and the plug-ins the
// root describes. It only looks: nothing is put in place or started.
#include <quorbis/agent/AgentStatus.h>
#include <quorbis/foundation/FileSystemRoot.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/manager/QBProfileManager.h>

#include <string>

#include "Commands.h"
#include "DesktopSettings.h"
#include "Json.h"
#include "Outcome.h"
#include "Printable.h"
#include "RootOption.h"
#include "Sandbox.h"
#include "Targets.h"
#include "TextFields.h"
#include "common/ExitCodes.h"
#include "common/PlistText.h"

namespace qb::profiles {
namespace {

// Collects the facts first and prints them afterwards, so the JSON and the text form report the
// same snapshot. runStatus applies the root option, asks for the agent's status, and lists the
// profiles only when the agent is reachable, sorting them into Counts with isDeviceProfile. The
// store path, the plug-ins, the root and the desktop settings are read whether or not the agent
// answered. The exit status is worked out last, from the agent's reachability and the listing
// error, and is the same for either output form.
constexpr OptionSpec kStatusOptions[] = {{"--json", false}, {"--root", true}};

constexpr std::string_view kStatusHelp =
    "usage: quorbis-profiles status [--json] [--root DIR]\n"
    "\n"
    "Reports on the root: whether the management agent answers (and its process), how many\n"
    "profiles are installed for the device and for users, where the profile store is, and\n"
    "the payload plug-ins the root's descriptors name, each running or not, and the compiled\n"
    "dconf databases and browser policy files in force. Nothing is started.\n"
    "\n"
    "  --json      print one JSON object\n"
    "  --root DIR  report on the sandbox root DIR\n"
    "\n"
    "Exit status: 0 the agent answers, 1 it answers but cannot list the profiles, 2 usage error,\n"
    "5 no agent, or one that went away while answering (the report is printed all the same).\n";

// Tally of one listing. The two numbers cover finished installations only, so a profile is either
// in one of them or in the list below, not in both.
struct Counts {
  std::size_t device = 0;
  std::size_t users = 0;
  /// Installations that have not finished: in progress, or left by a process that is gone and
  /// could not be backed out.
  std::vector<std::string> unfinished;
};

// Returns early only when the root option yields a status. After that a report is written in every
// case, and failures show up in its fields and in the exit status.
int runStatus(const ParsedOptions& options) {
  constexpr std::string_view kCommand = "status";
  // Comes before the first lookup, so that everything below is reported for the chosen root.
  if (std::optional<int> status = applyRootOption(kCommand, options)) return *status;

  const QBAgentStatus agent = QBGetAgentStatus();
  Counts counts;
  // The counts are known only when the listing succeeded; an agent that answers the lookup but
  // not the listing is reported as such, not as a store without profiles.
  std::optional<JXError> listingError;
  // The status lookup and the listing are separate requests, so the agent can go away between
  // them. That case ends up in listingError while agent.reachable stays true.
  if (agent.reachable) {
    qb::Expected<QBProfileSet, JXError> all =
        QBProfileManager::sharedProfileManager()->allInstalledProfiles();
    if (all) {
      for (const std::shared_ptr<QBProfile>& profile : *all) {
        if (!profile->installFinished()) {
          // The continue keeps an unfinished profile out of both totals. With five profiles, one
          // unfinished and three for the device, the report says device 3, users 1 and one
          // unfinished identifier.
          counts.unfinished.push_back(profile->profileIdentifier().value_or("(no identifier)"));
          continue;
        }
        // Both branches are lvalues of the same type, so the increment changes the chosen member
        // of counts itself.
        ++(isDeviceProfile(*profile) ? counts.device : counts.users);
      }
    } else {
      listingError = all.error();
    }
  }
  // False both without an agent and after a failed listing. Code that needs to tell the two apart
  // has to look at listingError, which is set only in the second case.
  const bool counted = agent.reachable && !listingError;
  const std::string store = pathUnderRoot(QB_CreatePersistentStoreDirectory());
  const std::vector<PluginService> plugins = pluginServices();
  const std::string root = QBCopyFileSystemRoot();
  const std::vector<std::string> desktop = desktopSettingsInForce();

  std::string out;
  if (options.has("--json")) {
    {
      // The writers append to out. The inner braces end each nested writer's lifetime before its
      // parent writes the next member, so keep them when adding fields.
      JsonObject top(out);
      top.boolean("ok", counted);
      top.string("root", root);
      {
        JsonObject a(top.member("agent"));
        a.boolean("reachable", agent.reachable);
        // A reachable agent may still have no known process. Its pid is then null instead of a
        // number that could be taken for a real process.
        if (agent.pid > 0) {
          a.integer("pid", agent.pid);
        } else {
          a.raw("pid", "null");
        }
        a.string("endpoint", agent.endpoint);
      }
      if (counted) {
        JsonObject p(top.member("profiles"));
        p.integer("device", static_cast<long long>(counts.device));
        p.integer("users", static_cast<long long>(counts.users));
        JsonArray unfinished(p.member("unfinished"));
        for (const std::string& identifier : counts.unfinished) {
          cli::appendJsonString(unfinished.next(), jsonSafe(identifier));
        }
      } else {
        // Null instead of zeros, so that a reader can tell "not known" from a store without
        // profiles.
        top.raw("profiles", "null");
      }
      top.string("store", store);
      {
        JsonArray files(top.member("desktopSettings"));
        for (const std::string& file : desktop) {
          cli::appendJsonString(files.next(), jsonSafe(file));
        }
      }
      JsonArray list(top.member("plugins"));
      for (const PluginService& plugin : plugins) {
        JsonObject p(list.next());
        p.string("service", plugin.serviceName);
        p.string("descriptor", plugin.descriptor);
        p.boolean("running", plugin.pid > 0);
        if (plugin.pid > 0) {
          p.integer("pid", plugin.pid);
        } else {
          p.raw("pid", "null");
        }
        JsonArray types(p.member("payloadTypes"));
        for (const std::string& type : plugin.payloadTypes) {
          cli::appendJsonString(types.next(), jsonSafe(type));
        }
      }
    }
    // The block above has destroyed its writers by now, so the newline follows the completed
    // object.
    out += '\n';
  } else {
    TextFields text;
    text.field("", "Root", printable(root));
    // With process 412 the value begins "answers (process 412) at " and without a known pid
    // "answers at ", followed by the endpoint. The endpoint is shown even when nothing answers, to
    // tell the user where the agent was expected.
    text.field("", "Agent",
               agent.reachable ? "answers" +
                                     (agent.pid > 0 ? " (process " + std::to_string(agent.pid) + ")"
                                                    : std::string()) +
                                     " at " + printable(agent.endpoint)
                               : "does not answer at " + printable(agent.endpoint));
    // One of three texts: the totals, the domain and code of the listing error, or a note that the
    // agent is needed. They follow the same distinction as counted and listingError.
    std::string installed;
    if (counted) {
      installed = std::to_string(counts.device) + " for the device, " +
                  std::to_string(counts.users) + " for users";
    } else if (listingError) {
      installed = "(unknown: the listing failed: " + printable(listingError->domain()) + " " +
                  std::to_string(listingError->code()) + ")";
    } else {
      installed = "(unknown without the agent)";
    }
    text.field("", "Profiles installed", installed);
    // The list is filled only by a successful listing, so these lines do not appear next to an
    // "(unknown ...)" text.
    for (const std::string& identifier : counts.unfinished) {
      text.field("", "Unfinished installation", printable(identifier));
    }
    text.field("", "Profile store", printable(store));
    if (plugins.empty()) text.field("", "Plug-ins", "(none described)");
    for (const PluginService& plugin : plugins) {
      text.field("", "Plug-in",
                 printable(plugin.serviceName) +
                     (plugin.pid > 0 ? " (running, process " + std::to_string(plugin.pid) + ")"
                                     : std::string(" (not running)")));
    }
    for (const std::string& file : desktop) text.field("", "Desktop settings", printable(file));
    out = text.take();
  }
  writeText(stdout, out);
  // Decided after the report has been written, so a script gets the output together with the
  // failing status.
  if (!agent.reachable) return cli::kExitUnavailable;
  if (listingError) return exitStatus(classify(*listingError));
  return cli::kExitOk;
}

}  // namespace

const Command kStatusCommand{"status", "report on the agent, the store and the plug-ins",
                             kStatusHelp, kStatusOptions, runStatus};

}  // namespace qb::profiles
