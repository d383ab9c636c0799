/*
 * Turns a request to set or clear a flag into the creation or removal of one empty file in the
 * settings folder. Paths from callers pass through hintFlagName(), which maps them to an entry of
 * a fixed table, and then reach changeFlag(), which does the file work. The profiles flag takes a
 * shorter way: its name is a constant and its state comes from the ProfileSource.
 */
#include "FlagFiles.h"

#include <array>
#include <string>

#include "AgentFolders.h"
#include "foundation/log/Log.h"

namespace qb::agentd {
namespace {

// The flag files of the settings folder. The dictionary-only files (the cached record, the setup
// configuration and user) are written by the cache request and are no flags.
constexpr std::array<std::string_view, 9> kFlagNames = {
    ".profilesAreInstalled",
    ".passcodePolicesAreInstalled",
    ".profileChangeNeedsRestart",
    ".cloudConfigHasActivationRecord",
    ".cloudConfigNoActivationRecord",
    ".cloudConfigRecordNotFound",
    ".cloudConfigProfileObtained",
    ".cloudConfigProfileInstalled",
    ".cloudConfigUserSkippedEnrollment",
};

// Opens the folder anew for each change, so no handle is kept between requests. `what` merely
// words the log lines.
std::int32_t changeFlag(std::string_view name, bool present, const char* what) {
  auto folder = openAgentFolder(kSettingsFolderPath);
  if (!folder) {
    logMessage(LogLevel::Error, "agentd: %s %s: settings folder unusable: %s", what,
               std::string(name).c_str(), folder.error().message().c_str());
    return kFileStatusFailed;
  }
  // Both calls report whether anything changed. Setting a flag that exists or clearing one that is
  // missing therefore ends in status 0 with "(no change)" in the log.
  const auto changed = present ? folder->createEmptyFile(name, 0644) : folder->removeFile(name);
  if (!changed) {
    logMessage(LogLevel::Error, "agentd: %s %s failed: %s", what, std::string(name).c_str(),
               changed.error().message().c_str());
    return kFileStatusFailed;
  }
  logMessage(LogLevel::Debug, "agentd: %s %s%s", what, std::string(name).c_str(),
             *changed ? "" : " (no change)");
  return 0;
}

// A refused path is logged cut to 256 characters, so a caller cannot fill the log with one
// request.
std::int32_t changeFlagAt(std::string_view path, bool present, const char* what) {
  const auto name = hintFlagName(path);
  if (!name) {
    logMessage(LogLevel::Failure, "agentd: %s refused for \"%s\": not a hint flag file", what,
               std::string(path.substr(0, 256)).c_str());
    return kFileStatusBadRequest;
  }
  return changeFlag(*name, present, what);
}

}  // namespace

// The length test comes first and keeps the index of the slash within the path. The folder alone,
// or the folder with just a trailing slash, is refused because no name is left.
std::optional<std::string_view> hintFlagName(std::string_view path) {
  const std::string_view folder = kSettingsFolderPath;
  if (path.size() <= folder.size() + 1 || path.substr(0, folder.size()) != folder ||
      path[folder.size()] != '/') {
    return std::nullopt;
  }
  // The rest is compared whole, so a name with a further slash or ".." in it equals no table
  // entry. The view returned is the table's own and stays valid after the request's text is gone.
  const std::string_view name = path.substr(folder.size() + 1);
  for (const std::string_view flag : kFlagNames) {
    if (name == flag) return flag;
  }
  return std::nullopt;
}

std::int32_t setHintFlag(std::string_view path) { return changeFlagAt(path, true, "set flag"); }

std::int32_t clearHintFlag(std::string_view path) {
  return changeFlagAt(path, false, "clear flag");
}

// A store that cannot be read leaves the flag as it is, since neither creating nor removing it
// would be justified.
std::int32_t updateProfilesFlagFile(ProfileSource& profiles) {
  const auto installed = profiles.anyProfileInstalled();
  if (!installed) {
    logMessage(LogLevel::Error, "agentd: profiles flag: the store cannot be read: %s",
               installed.error().message().c_str());
    return kFileStatusFailed;
  }
  return changeFlag(kProfilesInstalledFlag, *installed, "profiles flag");
}

}  // namespace qb::agentd
