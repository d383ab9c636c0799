/*
 * Prepares the store folder as a data vault and builds the paths of the hint and cache files in
 * the settings folder. QB_CreatePersistentStoreDirectory runs ensureStoreVault behind a once flag,
 * so a process checks, converts or creates the folder on the first call and later calls just build
 * the path. The remaining QB_ functions touch no disk; each passes a fixed name to settingsFile.
 * The returned strings carry no root prefix, while the vault set-up works on the path resolved by
 * underRoot.
 */
#include <quorbis/foundation/StorePaths.h>

#include "foundation/paths/StorePaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/vault/DataVault.h"

namespace {

std::string settingsFile(const char* name) {
  return std::string(qb::paths::kSettingsDirectory) + "/" + name;
}

}  // namespace

namespace qb::paths {

void ensureStoreVault(const std::string& realPath) {
  namespace vault = qb::platform::vault;
  struct stat st;
  // lstat does not follow a symbolic link, so even a dangling link counts as existing and takes
  // the conversion branch.
  if (::lstat(realPath.c_str(), &st) == 0) {
    int error = 0;
    switch (vault::isDataVault(realPath, kStoreVaultLabel, &error)) {
      case vault::VaultAnswer::Yes:
        return;
      case vault::VaultAnswer::Unknown:
        qb::logMessage(qb::LogLevel::Error, "Error checking if Store directory is a datavault: %d",
                       error);
        // No answer is handled like "not a vault": after the message, the conversion below is
        // still tried.
        break;
      case vault::VaultAnswer::No:
        break;
    }
    if (int failed = vault::convertToDataVault(realPath, kStoreVaultLabel); failed != 0) {
      qb::logMessage(qb::LogLevel::Error, "Error converting Store directory to datavault: %d",
                     failed);
    } else {
      qb::logMessage(qb::LogLevel::Debug, "Store directory converted to datavault");
    }
    return;
  }
  if (int failed = vault::createDataVault(realPath, 0700, kStoreVaultLabel); failed != 0) {
    qb::logMessage(qb::LogLevel::Debug,
                   "ZEV_ConfigCoreData.persistentStoreDirectory not created ==> %d", failed);
  }
}

}  // namespace qb::paths

std::string QB_CreatePersistentStoreDirectory() {
  static std::once_flag once;
  const std::string path = std::string(qb::paths::kStoreRoot) + "/Store";
  // Callers on other threads wait here until the first one finishes. ensureStoreVault reports
  // failure only to the log, so a failed set-up still uses up the flag and is not retried in this
  // process.
  std::call_once(once, [&] { qb::paths::ensureStoreVault(qb::platform::underRoot(path)); });
  return path;
}

std::string QB_ProfilesAreInstalledHintFlagFileLocation() {
  return settingsFile(".profilesAreInstalled");
}
std::string QB_PasscodePoliciesAreInstalledHintFlagFileLocation() {
  return settingsFile(".passcodePolicesAreInstalled");
}
std::string QB_StartupProfileChangeNeedsRestartHintFlagFileLocation() {
  return settingsFile(".profileChangeNeedsRestart");
}
std::string QB_CloudConfigHasActivationRecordHintFlagFileLocation() {
  return settingsFile(".cloudConfigHasActivationRecord");
}
std::string QB_CloudConfigNoActivationRecordHintFlagFileLocation() {
  return settingsFile(".cloudConfigNoActivationRecord");
}
std::string QB_CloudConfigRecordFoundCacheFileLocation() {
  return settingsFile(".cloudConfigRecordFound");
}
std::string QB_CloudConfigRecordNotFoundHintFlagFileLocation() {
  return settingsFile(".cloudConfigRecordNotFound");
}
// The file name says "Profile" where the function says "Record"; the same holds for the installed
// flag below.
std::string QB_CloudConfigRecordObtainedHintFlagFileLocation() {
  return settingsFile(".cloudConfigProfileObtained");
}
std::string QB_CloudConfigRecordInstalledHintFlagFileLocation() {
  return settingsFile(".cloudConfigProfileInstalled");
}
std::string QB_CloudConfigUserSkippedEnrollmentFlagFileLocation() {
  return settingsFile(".cloudConfigUserSkippedEnrollment");
}
std::string QB_CloudConfigSetupConfigurationFileLocation() {
  return settingsFile(".setupConfiguration");
}
std::string QB_CloudConfigUSetupUserFileLocation() { return settingsFile(".setupUser"); }
