#include "platform/jobs/JobControl.h"

#include <quorbis/foundation/ProcessSpawn.h>

#include <memory>

#include "platform/base/ProcessContext.h"
#include "platform/integrity/SystemIntegrity.h"

namespace qb::platform::jobs {

namespace {

// A path is short; anything longer is not a setting of ours.
constexpr std::size_t kMaxSettingBytes = 4096;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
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

class MachineJobControl final : public JobControl {
 public:
  bool setJobEnabled(std::string_view label, bool enabled) override {
    const bool superUser = ProcessContext::process().caller().isSuperUser();
    auto status = runQuietly(
        programFromSetting(kServiceManagerSettingPath, kDefaultServiceManager),
        serviceManagerArguments(label, enabled, superUser));
    return status.has_value() && *status == 0;
  }

  Expected<int, int> runControlTool(const std::vector<std::string>& arguments) override {
    return runQuietly(programFromSetting(kControlToolSettingPath, kDefaultControlTool), arguments);
  }
};

}  // namespace

std::string unitNameForLabel(std::string_view label) {
  return std::string(label) + ".service";
}

std::vector<std::string> serviceManagerArguments(std::string_view label, bool enabled,
                                                 bool superUser) {
  return {superUser ? "--global" : "--user", "--quiet", enabled ? "enable" : "disable",
          unitNameForLabel(label)};
}

std::string programFromSetting(std::string_view settingPath, std::string_view fallback) {
  auto contents = integrity::readRootOwnedSetting(settingPath, kMaxSettingBytes);
  if (contents.has_value() && contents->has_value()) {
    const std::string_view path = trimmed(**contents);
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
