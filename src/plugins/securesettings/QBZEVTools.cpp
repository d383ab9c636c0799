/*
 * Finds and reads the property-list settings files kept for the device and for single users. A
 * domain becomes a file name and a uid a folder name; the two are joined into a system path, which
 * is then read beneath the file-system root under strict checks on links and ownership. A user's
 * folder is named by GUID, or by short name in the legacy layout, and asking for it may set off a
 * migration from the old to the new. Callers get no dictionary both when there are no settings and
 * when they cannot be accepted; only the log tells these apart.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBZEVTools.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"
#include "platform/fs/SafeFolder.h"
#include "plugins/securesettings/SecureSettingsLayout.h"
#include "plugins/tools/ToolsInterface.h"

namespace qb::securesettings {
namespace {

// Settings files are small; anything far larger is not one of the agent's.
constexpr std::size_t kMaxSettingsBytes = 8u << 20;

std::string userFolderPath(std::string_view name) {
  return std::string(kSettingsFolder) + "/" + std::string(kUserSettingsFolder) + "/" +
         std::string(name);
}

// Legacy folders lie directly in the settings folder, one level above the current ones and beside
// kUserSettingsFolder itself.
std::string legacyFolderPath(std::string_view name) {
  return std::string(kSettingsFolder) + "/" + std::string(name);
}

// A folder counts as there only as a folder of its own: a link in its place is not followed.
bool folderExists(const std::string& systemPath) {
  // The error can be ignored because a path that is missing or cannot be examined never has the
  // type directory, so the answer is false.
  std::error_code ignored;
  return std::filesystem::symlink_status(platform::underRoot(systemPath), ignored).type() ==
         std::filesystem::file_type::directory;
}

// Slashes are replaced before the check, so "a/b" gives "a_b.plist" and cannot lead into another
// folder. An empty domain is refused, as it would otherwise give ".plist".
std::optional<std::string> settingsFileName(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  std::string name = QBZEVTools::secureSettingsCleanPathComponent(domain) + ".plist";
  if (!platform::fs::isPlainName(name)) return std::nullopt;
  return name;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // The device folder's path ends in a slash and the users' do not; both give exactly one
  // separator here.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The dictionary in the file `path` (a system path), read without following a link anywhere
// beneath the root and only from a file no one but the super-user could have changed.
std::optional<plist::Dictionary> readSettingsFile(const std::string& path) {
  // Splits "/A/B/x.plist" into the folder "A/B" and the name "x.plist". The leading slashes go
  // because the folder is opened relative to the root.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string_view folderPath(path.data(), slash);
  while (!folderPath.empty() && folderPath.front() == '/') folderPath.remove_prefix(1);
  const std::string name = path.substr(slash + 1);

  // For files that are there but unusable, or cannot be reached: the reason is logged and the
  // caller sees no settings. A missing folder or file is normal and returns without a log line.
  auto fail = [&](const std::string& why) -> std::optional<plist::Dictionary> {
    logMessage(LogLevel::Failure, "QBZEVTools secure settings %s read as none: %s", path.c_str(),
               why.c_str());
    return std::nullopt;
  };
  auto root = platform::fs::SafeFolder::openTrusted(platform::fileSystemRoot());
  if (!root) return fail(root.error().message());
  auto folder = root->openFolder(folderPath, platform::fs::Missing::Fail);
  if (!folder) {
    if (folder.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail("its folder: " + folder.error().message());
  }
  auto bytes = folder->readProtectedFile(name, kMaxSettingsBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::too_many_symbolic_link_levels) return fail("it is a link");
    if (bytes.error() == std::errc::operation_not_permitted) {
      return fail("others than the super-user may change it");
    }
    return fail(bytes.error().message());
  }
  // The read succeeded but found no file, which just means that the domain has no settings.
  if (!*bytes) return std::nullopt;
  auto value = plist::read(**bytes);
  if (!value) return fail(value.error().description());
  if (!value->isDictionary()) return fail("it holds no dictionary");
  return std::move(*value->asDictionary());
}

}  // namespace

// The folder name comes from the user's GUID, so it does not depend on the short name. A failed
// lookup, an unknown user and a GUID that makes no plain file name are logged separately, and each
// gives no name.
std::optional<std::string> userFolderName(std::uint32_t uid) {
  auto user = platform::userDirectory().userWithUID(static_cast<uid_t>(uid),
                                                    platform::DirectoryScope::Search);
  if (!user) {
    logMessage(LogLevel::SystemError, "Unable to open KY Auth node: %s",
               user.error().message().c_str());
    return std::nullopt;
  }
  // The lookup can succeed and still find nobody; that case and a user without a GUID both end up
  // as the empty string.
  const std::string guid = *user ? (*user)->generatedUID : std::string();
  if (guid.empty()) {
    logMessage(LogLevel::SystemError, "Unable to determine GUID for uid:%d error: %s",
               static_cast<int>(uid), "no such user");
    return std::nullopt;
  }
  std::string name = QBZEVTools::secureSettingsCleanPathComponent(guid);
  if (!platform::fs::isPlainName(name)) {
    logMessage(LogLevel::SystemError, "Unable to determine GUID for uid:%d error: %s",
               static_cast<int>(uid), "the GUID names no folder");
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> legacyFolderName(std::uint32_t uid) {
  auto user = platform::userDirectory().userWithUID(static_cast<uid_t>(uid),
                                                    platform::DirectoryScope::Search);
  // Unlike userFolderName this stays silent, since a user without a legacy folder is nothing
  // unusual.
  if (!user || !*user || (*user)->shortName.empty()) return std::nullopt;
  std::string name = QBZEVTools::secureSettingsCleanPathComponent((*user)->shortName);
  // A user named like the folder of the users' folders would read all of them as its own.
  if (!platform::fs::isPlainName(name) || name == kUserSettingsFolder) return std::nullopt;
  return name;
}

}  // namespace qb::securesettings

using namespace qb;
using namespace qb::securesettings;

std::string QBZEVTools::secureSettingsFolderForDevice() {
  return std::string(kSettingsFolder) + "/";
}

// Only works out the path; whether the folder exists is left to secureSettingsFolderForUID.
std::optional<std::string> QBZEVTools::secureSettingsFolderForUIDNew(std::uint32_t uid) {
  auto name = userFolderName(uid);
  if (!name) return std::nullopt;
  return userFolderPath(*name);
}

std::optional<std::string> QBZEVTools::secureSettingsFolderForUIDLegacy(std::uint32_t uid) {
  auto name = legacyFolderName(uid);
  if (!name) return std::nullopt;
  return legacyFolderPath(*name);
}

// Prefers the current folder, then the legacy one. When only the legacy folder exists, the tools
// are asked to migrate it, so this query can change the disk. Until a migration succeeds the
// legacy path is returned and each later call tries again.
std::optional<std::string> QBZEVTools::secureSettingsFolderForUID(std::uint32_t uid) {
  std::optional<std::string> current = secureSettingsFolderForUIDNew(uid);
  // Without a GUID the answer is none, even if a legacy folder exists.
  if (!current) return std::nullopt;
  if (folderExists(*current)) return current;
  std::optional<std::string> legacy = secureSettingsFolderForUIDLegacy(uid);
  // With neither folder there, the current path is returned although nothing is at it yet; reading
  // from it then simply finds no settings.
  if (!legacy || !folderExists(*legacy)) return current;

  const tools::ToolsInterface& toolsInterface = tools::LoadZEVToolsInterface();
  if (!toolsInterface.implements("migrateSecureSettingsForUser:error:")) {
    logMessage(LogLevel::Debug, "ZEVTools version too old to attempt User_Settings migration");
    return legacy;
  }
  std::optional<JXError> error;
  if (!toolsInterface.migrateSecureSettingsForUser(uid, &error)) {
    logMessage(LogLevel::SystemError, "User_Settings migration for: %d failed: %s",
               static_cast<int>(uid),
               error ? error->localizedDescription().c_str() : "no reason given");
    return legacy;
  }
  logMessage(LogLevel::Debug, "User_Settings migration for: %d completed.", static_cast<int>(uid));
  return current;
}

std::optional<std::string> QBZEVTools::secureSettingsPathForDeviceDomain(std::string_view domain) {
  auto name = settingsFileName(domain);
  if (!name) return std::nullopt;
  return joined(secureSettingsFolderForDevice(), *name);
}

std::optional<std::string> QBZEVTools::secureSettingsPathForUID(std::uint32_t uid,
                                                                std::string_view domain) {
  // The domain is checked before the folder is looked up, so an unusable one causes neither a
  // directory search nor a migration.
  auto name = settingsFileName(domain);
  if (!name) return std::nullopt;
  std::optional<std::string> folder = secureSettingsFolderForUID(uid);
  if (!folder || folder->empty()) return std::nullopt;
  return joined(*folder, *name);
}

// Replaces slashes and nothing else, so names such as ".." pass through and callers must still
// check the result with isPlainName. Different inputs can meet in one name: "a/b" and "a_b" both
// give "a_b".
std::string QBZEVTools::secureSettingsCleanPathComponent(std::string_view component) {
  std::string cleaned(component);
  std::replace(cleaned.begin(), cleaned.end(), '/', '_');
  return cleaned;
}

std::optional<plist::Dictionary> QBZEVTools::secureSettingsForDeviceDomain(
    std::string_view domain) {
  auto path = secureSettingsPathForDeviceDomain(domain);
  if (!path) return std::nullopt;
  return readSettingsFile(*path);
}

std::optional<plist::Dictionary> QBZEVTools::secureSettingsForUID(std::uint32_t uid,
                                                                  std::string_view domain) {
  // Working out the path may migrate the user's folder first, so the read already uses the folder
  // that is valid afterwards.
  auto path = secureSettingsPathForUID(uid, domain);
  if (!path) return std::nullopt;
  return readSettingsFile(*path);
}

std::optional<plist::Dictionary> QB_ReadSecureSettingsForDevice(std::string_view domain) {
  return QBZEVTools::secureSettingsForDeviceDomain(domain);
}

std::optional<plist::Dictionary> QB_ReadSecureSettingsForUser(std::uint32_t uid,
                                                              std::string_view domain) {
  return QBZEVTools::secureSettingsForUID(uid, domain);
}
