/*
 * Decides whether a user should be asked to enroll, and retires the enrollment job once enrollment
 * has been settled. The decision rests on flag files under the file-system root and on membership
 * in the administrators group. The state change reads the cached record to learn whether
 * enrollment may be skipped, then disables, unloads and removes the job. Problems on the way are
 * logged rather than returned, and doubtful answers fall to the negative side.
 */
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/enrollment/InstalledConfigurationInfo.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <filesystem>
#include <string>

#include "agent/StoreCommands.h"
#include "enrollment/CloudConfigProtocol.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/directory/UserDirectory.h"
#include "platform/jobs/JobControl.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Dictionary;
using namespace qb::enrollment;

namespace {

// The administrators group.
constexpr gid_t kAdminGroup = 80;

// The overload with an error code keeps a failed lookup from throwing. The path is mapped under
// the file-system root first, so callers pass it as the system names it.
bool flagExists(const std::string& systemPath) {
  std::error_code ignored;
  return std::filesystem::exists(qb::platform::underRoot(systemPath), ignored);
}

// True only for a cached record that says it is mandatory; anything unreadable is not.
bool cachedRecordIsMandatory() {
  std::optional<Dictionary> cache;
  if (!QBGetInstalledConfigurationInfo(&cache)) return false;
  const Dictionary* record = cache->getDictionary("CloudConfigProfile");
  if (record == nullptr) return false;
  logMessage(LogLevel::Debug, "QBSetActivationProfileState cached record has %lu entries",
             static_cast<unsigned long>(record->size()));
  return GetBoolFromNumber(record->find("IsMandatory"), false);
}

// The three steps do not depend on each other's success: a failure is logged and the next one
// still runs. Unloading names the job by its file, while disabling and removing name it by its
// label.
void removeEnrollmentJob() {
  logMessage(LogLevel::Debug, "QBSetActivationProfileState removeJob");
  auto& jobs = qb::platform::jobs::jobControl();
  const bool disabled = jobs.setJobEnabled(kEnrollAgentLabel, false);
  logMessage(LogLevel::Debug, "QBSetActivationProfileState disable agent job = %s",
             disabled ? "Success" : "FAIL");
  auto unload = jobs.runControlTool({"unload", std::string(kEnrollAgentJobFile)});
  if (unload.has_value() && *unload != 0) {
    logMessage(LogLevel::Failure, "QBSetActivationProfileState unload job status = %d", *unload);
  }
  auto remove = jobs.runControlTool({"remove", "-w", std::string(kEnrollAgentLabel)});
  if (remove.has_value() && *remove != 0) {
    logMessage(LogLevel::Failure, "QBSetActivationProfileState removing job status = %d", *remove);
  }
}

}  // namespace

// State 0 removes the job. State 1 removes it too, after recording the skip, unless the cached
// record is mandatory; then neither happens. Other values, such as 2, change nothing, so the job
// stays for a later try. The result is 0 on every path.
std::int32_t QBSetActivationProfileState(std::uint32_t state) {
  logMessage(LogLevel::Failure, "CloudConfig: QBSetActivationProfileState ccState = %d",
             static_cast<int>(state));
  if (state != 0 && state != 1) {
    logMessage(LogLevel::Debug, "QBSetActivationProfileState should retry later");
    return 0;
  }
  bool removeJob = true;
  if (state == 1) {
    if (cachedRecordIsMandatory()) {
      removeJob = false;
    } else {
      // The skip is recorded before the job goes. Its status is just logged, so the job is removed
      // whatever the status says.
      const std::int32_t status = MIG_CloudConfigSkipEnrollment();
      logMessage(LogLevel::Error, "CloudConfig: Created skip WYN enrollment flag file (%d)",
                 status);
    }
  }
  if (removeJob) {
    removeEnrollmentJob();
  } else {
    logMessage(LogLevel::Debug, "QBSetActivationProfileState don't remove job");
  }
  return 0;
}

namespace qb::enrollment {

// Each lookup can fail or find nobody, hence the two tests on each result. Either case leaves
// `admin` false, so a directory that does not answer makes nobody an administrator.
bool UserIsAdmin(std::uint32_t uid) {
  auto& directory = platform::userDirectory();
  bool admin = false;
  auto user = platform::userWhere(directory, platform::kAttrUniqueID, std::to_string(uid),
                                  platform::DirectoryScope::Search);
  if (user.has_value() && user->has_value() && !(*user)->shortName.empty()) {
    // Resolved again by name, as membership belongs to the account the name stands for.
    auto named = directory.userNamed((*user)->shortName, platform::DirectoryScope::Search);
    if (named.has_value() && named->has_value()) {
      auto member = directory.isMemberOfGroup(**named, kAdminGroup);
      admin = member.has_value() && *member;
    }
  }
  logMessage(LogLevel::Debug, "UserIsAdmin = %s", admin ? "Yes" : "No");
  return admin;
}

}  // namespace qb::enrollment

// The first three flags each veto enrollment, so they are tested before the one that speaks for
// it: with both the skipped flag and the has-record flag present, the answer is no. With none of
// the four present it is also no.
bool CloudConfig_ShouldEnroll(std::uint32_t uid) {
  if (flagExists(QB_CloudConfigRecordInstalledHintFlagFileLocation())) {
    logMessage(LogLevel::Failure,
               "CloudConfig_ShouldEnroll config appears to have already been installed");
    return false;
  }
  if (flagExists(QB_CloudConfigNoActivationRecordHintFlagFileLocation())) {
    logMessage(LogLevel::Failure, "CloudConfig_ShouldEnroll no config was set up for this system");
    return false;
  }
  if (flagExists(QB_CloudConfigUserSkippedEnrollmentFlagFileLocation())) {
    logMessage(LogLevel::Failure, "CloudConfig_ShouldEnroll skip config was set up for this system");
    return false;
  }
  bool shouldInstall = false;
  if (flagExists(QB_CloudConfigHasActivationRecordHintFlagFileLocation())) {
    logMessage(LogLevel::Failure, "CloudConfig_ShouldEnroll has Device Enrollment setting");
    // The directory is asked only once a record is known to exist, which spares the lookups in the
    // other cases.
    shouldInstall = UserIsAdmin(uid);
    if (!shouldInstall) {
      logMessage(LogLevel::Failure,
                 "CloudConfig_ShouldEnroll ignoring request from %d since the user is not an "
                 "admin user",
                 static_cast<int>(uid));
    }
  }
  logMessage(LogLevel::Failure, "CloudConfig_ShouldEnroll shouldInstall = %s",
             shouldInstall ? "Yes" : "No");
  return shouldInstall;
}

// Passes the request on and returns nothing, so a caller cannot learn from here how it went.
void CloudConfig_SetUserMustEnroll() { MIG_CloudConfigUserMustEnroll(); }
