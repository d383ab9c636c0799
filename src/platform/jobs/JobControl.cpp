/*
 * Switches per-user jobs by running the service manager as a child process, and runs the control
 * tool the same way. runServiceManager finds the program through programFromSetting, has
 * serviceManagerCalls turn the caller's identity, the verb and any named user into a list of runs,
 * and carries them out in order with runCall. One failed run does not stop the rest; the failures
 * are weighed together at the end. setJobEnabled names no user, so for the super-user it reaches
 * the machine-wide switch and the logged-in users.
 */
#include "platform/jobs/JobControl.h"

#include <quorbis/foundation/ProcessSpawn.h>

#include <algorithm>
#include <memory>

#include "platform/base/ProcessContext.h"
#include "platform/integrity/SystemIntegrity.h"
#include "platform/log/SystemLog.h"
#include "platform/sessions/LoggedInUsers.h"
#include "platform/sessions/LoginSessions.h"

namespace qb::platform::jobs {

namespace {

// A path is short; anything longer is not a setting of ours.
constexpr std::size_t kMaxSettingBytes = 4096;
constexpr std::size_t kMaxJobNameBytes = 200;

constexpr SystemLogHandle kJobsLog("com.zorvane.Kestrin", "jobs");

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // For " /a\n" first is 1 and last is 2, so two characters are kept.
  return text.substr(first, last - first + 1);
}

// The environment the programs need to find the caller's user manager and the file-system root.
std::vector<std::string> childEnvironment() {
  return process::environmentEntries(
      {"PATH", "HOME", "USER", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "QUORBIS_ROOT"});
}

Expected<int, int> runQuietly(std::string program, std::vector<std::string> arguments) {
  process::SpawnOptions options;
  options.program = std::move(program);
  options.arguments = std::move(arguments);
  options.environment = childEnvironment();
  auto pid = process::spawnProgram(options);
  if (!pid) return Unexpected(pid.error());
  return process::waitForExit(*pid);
}

// One run of the service manager: whose manager it asks (a user's name; empty for the caller's
// own manager or the machine-wide switch) and its arguments.
struct ServiceManagerCall {
  std::string user;
  std::vector<std::string> arguments;
  bool machineWide = false;
};

// A user name that could be read as an option or as a host never travels.
bool isSafeUserName(std::string_view name) {
  // userCall appends its own "@" to the name, so a name that already had one would address a
  // different target.
  return isSafeJobName(name) && name.find('@') == std::string_view::npos;
}

bool switchesUnitFiles(std::string_view verb) { return verb == "enable" || verb == "disable"; }

ServiceManagerCall machineWideCall(std::string_view verb, std::string_view unit) {
  return {{}, {"--global", "--quiet", std::string(verb), std::string(unit)}, true};
}

ServiceManagerCall userCall(const std::string& user, std::string_view verb, std::string_view unit) {
  // The form "NAME@", with nothing after the "@", selects that user's manager on this machine. The
  // verb and the unit must stay the last two arguments, because runCall takes them from there for
  // its log message.
  return {user, {"--user", "-M", user + "@", "--quiet", std::string(verb), std::string(unit)}};
}

std::vector<ServiceManagerCall> serviceManagerCalls(std::string_view verb, std::string_view unit,
                                                    const std::optional<std::string>& namedUser) {
  if (!ProcessContext::process().caller().isSuperUser()) {
    // The user is left empty, so runServiceManager counts a failure here as final and not as a
    // user's manager that did not answer.
    return {{{}, {"--user", "--quiet", std::string(verb), std::string(unit)}}};
  }
  if (namedUser) return {userCall(*namedUser, verb, unit)};
  std::vector<ServiceManagerCall> calls;
  // Only enable and disable have a machine-wide form. For a start or stop with nobody logged in
  // the list stays empty, and runServiceManager then returns true without running anything.
  if (switchesUnitFiles(verb)) calls.push_back(machineWideCall(verb, unit));
  for (const std::string& user : sessionUserNames()) {
    // A session name that does not pass is left out without a log entry, whereas runServiceManager
    // refuses a named user with one.
    if (isSafeUserName(user)) calls.push_back(userCall(user, verb, unit));
  }
  return calls;
}

// Runs one call; logs a failure. The status, or -1 when the program could not run.
int runCall(const std::string& program, const ServiceManagerCall& call) {
  auto status = runQuietly(program, call.arguments);
  const int result = status.has_value() ? *status : -1;
  if (result == 0) return 0;
  std::string what = call.user.empty()
                         ? (call.machineWide ? "the machine-wide switch" : "the caller's manager")
                         : "the service manager of user " + call.user;
  std::string why = status.has_value() ? "status " + std::to_string(*status)
                                       : std::generic_category().message(status.error());
  // A user's manager runs only while the user is logged in (or lingers).
  if (!call.user.empty()) why += "; it runs only while the user is logged in";
  kJobsLog.log(SystemLogType::Error, what + " did not take '" +
                                         call.arguments[call.arguments.size() - 2] + " " +
                                         call.arguments.back() + "' (" + why + ")");
  return result;
}

class MachineJobControl final : public JobControl {
 public:
  bool setJobEnabled(std::string_view label, bool enabled) override {
    return runServiceManager(enabled ? "enable" : "disable", unitNameForLabel(label));
  }

  Expected<int, int> runControlTool(const std::vector<std::string>& arguments) override {
    // The setting is read again for each run, so a changed file takes effect at the next call.
    return runQuietly(programFromSetting(kControlToolSettingPath, kDefaultControlTool), arguments);
  }
};

}  // namespace

std::string unitNameForLabel(std::string_view label) { return std::string(label) + ".service"; }

bool isSafeJobName(std::string_view name) {
  if (name.empty() || name.size() > kMaxJobNameBytes || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':' || c == '\\' || c == '@';
  });
}

bool runServiceManager(std::string_view verb, std::string_view unit,
                       const std::optional<std::string>& namedUser) {
  if (namedUser && !isSafeUserName(*namedUser)) {
    kJobsLog.log(SystemLogType::Error, "not a user name for the service manager: " + *namedUser);
    return false;
  }
  const std::string program =
      programFromSetting(kServiceManagerSettingPath, kDefaultServiceManager);
  const auto calls = serviceManagerCalls(verb, unit, namedUser);
  bool allDone = true;
  bool userMissed = false;
  bool machineWideDone = false;
  for (const ServiceManagerCall& call : calls) {
    const bool done = runCall(program, call) == 0;
    if (call.machineWide) machineWideDone = done;
    if (done) continue;
    if (call.user.empty()) {
      // Reached for the caller's own manager and for the machine-wide switch; neither failure can
      // be made good later.
      allDone = false;
    } else {
      userMissed = true;
    }
  }
  // userMissed is set only for calls that carry a user's name, which serviceManagerCalls makes
  // only for the super-user, so an ordinary caller does not get here.
  if (userMissed && namedUser && verb == "enable") {
    kJobsLog.log(SystemLogType::Error, "switching " + std::string(unit) +
                                           " on machine-wide instead, for the next login of " +
                                           *namedUser);
    machineWideDone = runCall(program, machineWideCall(verb, unit)) == 0;
    allDone = allDone && machineWideDone;
  }
  // Suppose the super-user enables a job for everyone, the machine-wide run succeeds and one
  // user's manager fails: userMissed and machineWideDone are both true, and the result is true.
  // The same miss on "start" has no machine-wide run behind it and gives false, as does a failed
  // disable for a named user.
  return allDone && (!userMissed || machineWideDone);
}

std::vector<std::string> sessionUserNames() {
  if (const auto* given = ProcessContext::process().installed<const SessionUsers>()) {
    return given->names;
  }
  std::vector<std::string> names;
  for (uid_t uid : sessions::loggedInUserIDs()) {
    // A uid for which no name is found is dropped, so the list can be shorter than the list of
    // logged-in users.
    if (auto name = sessions::userNameOf(uid)) names.push_back(std::move(*name));
  }
  return names;
}

std::string programFromSetting(std::string_view settingPath, std::string_view fallback) {
  auto contents = integrity::readRootOwnedSetting(settingPath, kMaxSettingBytes);
  if (contents.has_value() && contents->has_value()) {
    const std::string_view path = trimmed(**contents);
    // Trimming has already removed the newline that ends the file, so one found here means several
    // lines, and the fallback is used. A relative path is turned away too, and a read error ends
    // in the fallback without a log entry.
    if (!path.empty() && path.front() == '/' && path.find('\n') == std::string_view::npos) {
      return std::string(path);
    }
  }
  return std::string(fallback);
}

JobControl& jobControl() {
  return ProcessContext::process().service<JobControl>(
      [] { return std::make_unique<MachineJobControl>(); });
}

}  // namespace qb::platform::jobs
