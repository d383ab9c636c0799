/*
 * Answers questions about device management and runs a few management actions, mostly by passing
 * them to the loaded tools interface. Several entry points first look for the hint file that marks
 * installed profiles and stop there when it is missing, before the tools are loaded. The yes-or-no
 * status queries go through QB_GetManagementStatus and read one key of its dictionary. Missing
 * data mostly comes back as false or nullopt, and newer tool operations are probed with
 * implements() before they are called.
 */
#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/plugins/ManagementStatus.h>
#include <quorbis/plugins/QBZEVTools.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/log/Log.h"
#include "manager/ChangeAnnouncement.h"
#include "manager/actions/PostInstallActions.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/sessions/LoginSessions.h"
#include "plugins/tools/ToolsInterface.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace plist = qb::plist;

constexpr std::string_view kAccessibilityDomain = "com.zorvane.asam.managed";
constexpr std::string_view kScreenSaverDomain = "com.zorvane.screensaver";

const qb::tools::ToolsInterface& tools() { return qb::tools::LoadZEVToolsInterface(); }

// Fetches the whole status anew for each question; when there is no status, as on a device without
// the hint file, the answer is false.
bool statusFlag(std::string_view key) {
  const auto status = QB_GetManagementStatus(nullptr);
  return status && BoolObjIsTrue(status->find(key));
}

double secondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// The scheme of a URL: letters first, then letters, digits, "+", "-" or ".", up to a ":".
bool hasURLScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool QB_QuorbisAreInstalled() {
  // With an error code passed in, exists() does not throw; a path that cannot be examined counts
  // as not installed.
  std::error_code ignored;
  return std::filesystem::exists(
      qb::platform::underRoot(QB_ProfilesAreInstalledHintFlagFileLocation()), ignored);
}

bool QB_BelmorProfilesAreInstalled() {
  if (!QB_QuorbisAreInstalled()) return false;
  const qb::tools::ToolsInterface& loaded = tools();
  // Checked apart from the answer below, so that the log tells tools that failed to load from a
  // plain no.
  if (!loaded.loaded()) {
    logMessage(LogLevel::Failure, "Unable to load ZEVToolsInterface");
    return false;
  }
  return loaded.systemPolicyRulePayloadsAreInstalled();
}

std::optional<plist::Dictionary> QB_GetManagementStatus(const plist::Dictionary* request) {
  if (!QB_QuorbisAreInstalled()) return std::nullopt;
  return tools().getManagementStatus(request);
}

bool QB_DeviceIsEnrolledViaWYN() { return statusFlag(kQBStatusEnrolledInWYN); }

std::optional<plist::Value> QB_GetManagementIdentityPersistRef() {
  const plist::Dictionary request{{"Request", std::string(kQBStatusMDMIdentityPersistRef)}};
  const auto status = QB_GetManagementStatus(&request);
  // `value` points into `status`, which ends with this function, so the caller is given a copy.
  const plist::Value* value = status ? status->find(kQBStatusMDMIdentityPersistRef) : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

bool QB_AreMajorOSUpdatesManaged() { return statusFlag(kQBStatusMajorOSUpdatesManaged); }

bool QB_ProfileInstalledFromUserApprovedManagementService(const QBProfile* profile) {
  if (profile == nullptr || !profile->installedByMDM()) return false;
  const auto reference = profile->userDataForKey("MDM_ProfileIdentifier");
  const std::string* text = reference ? reference->asString() : nullptr;
  // Without a reference there is nothing to compare with the approved services, and an empty one
  // must not match an empty entry in their list.
  if (text == nullptr || text->empty()) {
    logMessage(LogLevel::Failure,
               "Profile '%s' claims to be installed by MDM but contains no MDM reference",
               profile->profileIdentifier().value_or("").c_str());
    return false;
  }
  const auto status = QB_GetManagementStatus(nullptr);
  const plist::Array* approved = status ? status->getArray(kQBStatusUserApprovedMDMs) : nullptr;
  if (approved == nullptr) return false;
  for (const plist::Value& each : *approved) {
    // Entries that are not strings are passed over; a match must be exact.
    if (const std::string* name = each.asString(); name != nullptr && *name == *text) return true;
  }
  return false;
}

std::optional<plist::Value> QB_ManagedAccessibilityBundleIDs() {
  const auto settings = QB_ReadSecureSettingsForDevice(kAccessibilityDomain);
  const plist::Value* value =
      settings ? settings->find("ManagedAccessibilityApplications") : nullptr;
  if (value == nullptr) return std::nullopt;
  return *value;
}

bool QB_IsAccountManaged(const QBAccountRecord* account) {
  if (account == nullptr) return false;
  const std::string* link = account->properties.getString("configProfileIdentifier");
  if (link == nullptr || link->empty()) return false;
  const std::string described = "<" + account->accountTypeIdentifier +
                                " ID: " + account->identifier + " (" + account->username + ")";
  const qb::tools::ToolsInterface& loaded = tools();
  // Tools that have this operation can overrule the link stored in the account. With tools that
  // lack it, the error is logged and the non-empty link alone makes the account count as managed.
  if (loaded.implements("isAccount:managedByLink:")) {
    if (!loaded.isAccount(account->identifier, *link)) {
      logMessage(LogLevel::Debug, "Account: %s is NO LONGER managed by profile with linkRef: %s",
                 described.c_str(), link->c_str());
      return false;
    }
  } else {
    logMessage(LogLevel::Error, "ZEVTools is too old to handle QB_IsAccountManaged");
  }
  logMessage(LogLevel::Debug, "Account: %s is managed by profile with linkRef: %s",
             described.c_str(), link->c_str());
  return true;
}

bool QB_RemoveProfilesWithFerroxPayloads(std::optional<JXError>* error) {
  // Cleared first, so the early returns below leave no error from a former call. False with an
  // empty error can thus mean that the tools are missing or too old.
  if (error != nullptr) error->reset();
  const qb::tools::ToolsInterface& loaded = tools();
  if (!loaded.loaded()) return false;
  if (!loaded.implements("removeSystemProfiles:returningError:")) {
    logMessage(LogLevel::Error,
               "ZEVTools is too old to support QB_RemoveProfilesWithFerroxPayloads");
    return false;
  }
  const plist::Dictionary request{
      {"MatchSpec", plist::Dictionary{{"ContainsPayloadType", "com.zorvane.ferrox"}}}};
  return loaded.removeSystemProfiles(request, error);
}

void QB_PreLoginCheckIn() {
  if (!QB_QuorbisAreInstalled()) return;
  qb::platform::Clock& clock = qb::platform::ProcessContext::process().clock();
  const auto start = clock.now();
  const qb::tools::ToolsInterface& loaded = tools();
  // Taken between loading and checking in, so the log can split the time: a load of 0.2 s and a
  // check-in of 0.3 s are logged as 0.500 and 0.200.
  const auto afterLoad = clock.now();
  if (loaded.implements("preLoginCheckIn")) {
    loaded.preLoginCheckIn();
  } else {
    logMessage(LogLevel::SystemError, "ZEVTools doesn't support preLoginCheckIn");
  }
  logMessage(LogLevel::Error, "QB_PreLoginCheckIn took: %0.3f seconds (load: %0.3f)",
             secondsSince(start, clock.now()), secondsSince(start, afterLoad));
}

bool QB_KestrinLoginAgentCheckin() {
  logMessage(LogLevel::Debug, "QB_KestrinLoginAgentCheckin");
  const uid_t uid = qb::platform::ProcessContext::process().caller().effectiveUid;
  // The check-in is for a user's own session, so root is turned away. This is the only false
  // result; later steps that find nothing to announce still end in true.
  if (uid == 0) {
    logMessage(LogLevel::Error, "QB_KestrinLoginAgentCheckin cannot be called from root");
    return false;
  }
  if (HasCloudRestrictionSettings()) {
    logMessage(LogLevel::Debug,
               "QB_KestrinLoginAgentCheckin sending QBKestrinLoginAgentCheckinNotification");
    qb::manager::postDistributedNotification(QBKestrinLoginAgentCheckinNotification, {});
  }
  auto user = qb::platform::userDirectory().userWithUID(uid, qb::platform::DirectoryScope::Search);
  // The lookup can fail, find nobody, or find a user without a short name; the managed settings
  // are read by that name, so each case skips them.
  if (user && *user && !(*user)->shortName.empty()) {
    const auto managed =
        ZEVExtensions::dictionaryWithManagedPrefsFromDomain(kScreenSaverDomain, (*user)->shortName);
    if (managed && !managed->empty()) {
      logMessage(LogLevel::Debug, "QB_KestrinLoginAgentCheckin has screensaver settings");
      // The notification names the one user concerned: for uid 501 it carries a "UIDs" array
      // holding just 501.
      qb::manager::postDistributedNotification(
          QBProfileScreenLockChangedNotification,
          plist::Dictionary{{"UIDs", plist::Array{plist::Value(static_cast<unsigned>(uid))}}});
    }
  }
  return true;
}

bool QB_ADCertificatePayloadUsesRPC(const plist::Dictionary* payload) {
  if (payload == nullptr) return false;
  const std::string* mechanism = payload->getString("CertificateAcquisitionMechanism");
  bool rpc = mechanism != nullptr && *mechanism == "RPC";
  if (rpc) {
    if (const std::string* server = payload->getString("CertServer");
        server != nullptr && hasURLScheme(*server)) {
      logMessage(LogLevel::Debug,
                 "ADCertificatePayloadPlugin scheme overrides HTML to use RPC; scheme = %s",
                 server->substr(0, server->find(':')).c_str());
      rpc = false;
    }
  }
  logMessage(LogLevel::Debug, "ADCertificatePayloadPlugin using RPC = %s", rpc ? "YES" : "NO");
  return rpc;
}

bool SessionCanDisplayUI() {
  const std::optional<std::string> type = qb::platform::sessions::callerSessionType();
  // A caller whose session type cannot be found counts as unable to display UI.
  return type && qb::platform::sessions::isGraphicalSessionType(*type);
}
