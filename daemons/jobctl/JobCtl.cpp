/*
 * Turns one command line into one or two service manager steps on a single systemd user unit.
 * Parsing comes first, then the check of any named user, then the label, which is either typed or
 * read from a job definition file; only a label that passes the name check becomes a unit name.
 * All refusals happen before the first step runs, so a usage or definition error leaves the jobs
 * as they were. The steps then run in order, and their combined result gives the exit status.
 */
#include "jobctl/JobCtl.h"

#include <quorbis/foundation/PlistCodec.h>

#include <optional>
#include <span>
#include <string_view>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/base/RootOwnedFile.h"
#include "platform/directory/UserDirectory.h"
#include "platform/jobs/JobControl.h"

namespace qb::jobctl {

const char* const kUsage =
    "usage: quorbis-jobctl [--root DIR] [--user NAME] VERB ARGUMENTS\n"
    "\n"
    "Loads, unloads and switches the per-user jobs of this system, which are systemd user units\n"
    "named by their label (\"<label>.service\").\n"
    "\n"
    "  load [-w] FILE     start the job the definition FILE names (-w: switch it on first)\n"
    "  unload [-w] FILE   stop it (-w: and switch it off)\n"
    "  enable LABEL       switch the job on\n"
    "  disable LABEL      switch the job off\n"
    "  remove [-w] LABEL  stop the job\n"
    "\n"
    "A job definition is a root-owned property list whose \"Label\" names the job; FILE is its\n"
    "path on the system, resolved under the file-system root. An ordinary user acts in their own\n"
    "service manager; the super-user acts for every user (the machine-wide switch, which each\n"
    "user's manager reads at login, and the managers of the users logged in now).\n"
    "\n"
    "  --root DIR    resolve every path under DIR (default /)\n"
    "  --user NAME   (super-user) that user's manager alone; an enable that it cannot take is\n"
    "                made machine-wide, for the user's next login\n"
    "  --help        show this text\n"
    "\n"
    "Exit status: 0 done, 1 a service manager did not do it (logged), 2 usage,\n"
    "3 the job definition cannot be used.\n";

namespace {

struct Request {
  // Passed on to every step; when absent, the service manager call gets no particular user.
  std::optional<std::string> user;
  std::string verb;
  bool overrideSwitch = false;  // -w
  // The definition's path for load and unload, the label itself for the other verbs.
  std::string operand;
};

bool takesFile(std::string_view verb) { return verb == "load" || verb == "unload"; }
bool takesSwitchFlag(std::string_view verb) {
  return verb == "load" || verb == "unload" || verb == "remove";
}
bool isVerb(std::string_view verb) {
  return takesFile(verb) || verb == "enable" || verb == "disable" || verb == "remove";
}

// Expects options, a verb, an optional -w and exactly one operand, in that order. An empty result
// means help if `help` was set and a usage error otherwise. A --root takes effect on the process
// as soon as it is read, even if a later argument is refused.
std::optional<Request> parse(const std::vector<std::string>& arguments, bool& help) {
  Request request;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--help") {
      help = true;
      return std::nullopt;
    } else if (a == "--root" && i + 1 < arguments.size() && arguments[i + 1].starts_with('/')) {
      platform::ProcessContext::process().setRoot(arguments[++i]);
    } else if (a == "--user" && i + 1 < arguments.size()) {
      request.user = arguments[++i];
    } else {
      // Whatever is not a complete option is taken for the verb, so a --root with a relative path
      // stops here and is then refused by isVerb.
      break;
    }
  }
  if (i == arguments.size() || !isVerb(arguments[i])) return std::nullopt;
  request.verb = arguments[i++];
  if (takesSwitchFlag(request.verb) && i < arguments.size() && arguments[i] == "-w") {
    request.overrideSwitch = true;
    ++i;
  }
  // The operand must be the last argument, which also keeps the index below in range: "enable a b"
  // gives 2 against 3 and "enable" alone gives 2 against 1, and both are refused.
  if (i + 1 != arguments.size()) return std::nullopt;
  request.operand = arguments[i];
  return request;
}

// The label of the job definition at `systemPath`, or a message saying why there is none.
std::optional<std::string> labelOfDefinition(const std::string& systemPath, std::string& why) {
  if (!systemPath.starts_with('/')) {
    why = "a job definition is named by its absolute path";
    return std::nullopt;
  }
  // Root acts on what the definition says, so it must be a file only root could have written.
  auto bytes = platform::readRootOwnedFile(platform::underRoot(systemPath), kMaxJobDefinitionBytes);
  // The outer result is empty when reading failed or was refused, the inner one when the file does
  // not exist; the message tells them apart.
  if (!bytes || !bytes->has_value()) {
    why = bytes ? "no such file" : bytes.error().message();
    return std::nullopt;
  }
  auto value = plist::read(std::span<const std::uint8_t>(**bytes));
  const plist::Dictionary* definition = value.has_value() ? value.value().asDictionary() : nullptr;
  const std::string* label = definition ? definition->getString("Label") : nullptr;
  if (label == nullptr) {
    why = "not a property list with a \"Label\"";
    return std::nullopt;
  }
  // Returned as a copy, because the pointer leads into `value`, which ends with this function.
  return *label;
}

}  // namespace

int runJobCtl(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err) {
  bool help = false;
  auto request = parse(arguments, help);
  // Has to come before the test of `request`, since parse returns nothing for help as well.
  if (help) {
    std::fputs(kUsage, out);
    return kExitDone;
  }
  if (!request) {
    std::fputs(kUsage, err);
    return kExitUsage;
  }
  if (request->user) {
    const platform::CallerIdentity caller = platform::ProcessContext::process().caller();
    if (!caller.isSuperUser()) {
      std::fprintf(err, "quorbis-jobctl: only the super-user names a user\n");
      return kExitUsage;
    }
    // A mistyped name must not end in the machine-wide fallback of an enable.
    auto user = platform::userDirectory().userNamed(*request->user,
                                                    platform::DirectoryScope::Search);
    if (!user.has_value() || !user->has_value()) {
      std::fprintf(err, "quorbis-jobctl: no such user: %s\n", request->user->c_str());
      return kExitUsage;
    }
  }

  std::string label = request->operand;
  // For load and unload the label inside the definition replaces the operand; the file's own name
  // plays no part.
  if (takesFile(request->verb)) {
    std::string why;
    auto named = labelOfDefinition(request->operand, why);
    if (!named) {
      std::fprintf(err, "quorbis-jobctl: %s: %s\n", request->operand.c_str(), why.c_str());
      return kExitJobDefinition;
    }
    label = std::move(*named);
  }
  // Covers both sources of the label, because a label read from a file is as arbitrary as a typed
  // one and both end up in a unit name.
  if (!platform::jobs::isSafeJobName(label)) {
    std::fprintf(err, "quorbis-jobctl: not a job label: %s\n", label.c_str());
    // The status follows the source of the bad label: 3 when a definition supplied it, 2 when it
    // was typed.
    return takesFile(request->verb) ? kExitJobDefinition : kExitUsage;
  }
  const std::string unit = platform::jobs::unitNameForLabel(label);

  // What each verb asks of the service manager, in order.
  std::vector<std::string_view> steps;
  // Enabling goes before starting and disabling after stopping: "load -w" gives enable, start and
  // "unload -w" gives stop, disable.
  if (request->verb == "load") {
    if (request->overrideSwitch) steps.push_back("enable");
    steps.push_back("start");
  } else if (request->verb == "unload") {
    steps.push_back("stop");
    if (request->overrideSwitch) steps.push_back("disable");
  } else if (request->verb == "remove") {
    steps.push_back("stop");
  } else {
    // Only enable and disable get here, and each verb is its own step name. The view points into
    // request->verb, which outlives the loop below.
    steps.push_back(request->verb);
  }
  bool done = true;
  for (std::string_view step : steps) {
    // A failed step does not hold back the next: if the stop of "unload -w" fails, the disable is
    // still tried, and the exit status is 1 either way.
    if (!platform::jobs::runServiceManager(step, unit, request->user)) {
      std::fprintf(err, "quorbis-jobctl: %.*s %s did not take effect everywhere (see the log)\n",
                   static_cast<int>(step.size()), step.data(), unit.c_str());
      done = false;
    }
  }
  return done ? kExitDone : kExitServiceManager;
}

}  // namespace qb::jobctl
