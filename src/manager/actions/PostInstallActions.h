// What the library itself does after the payload plug-ins installed or removed a profile's
// payloads: the dialogs and login-window settings of mobile accounts, the restart after disk
// encryption was turned on, the notifications the plug-ins asked for, the login agents' check-in
// when cloud restrictions apply, and the report to the activity notifier.
#pragma once

#include <quorbis/foundation/PlistValue.h>
#include <quorbis/profile/QBProfile.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/actions/CompositorWatcher.h"

// Keys of the post-install action dictionary the plug-ins return.
inline constexpr std::string_view kQBActionCreateMobileAccount = "ProfileCreateMobileAccount";
inline constexpr std::string_view kQBActionCreatePHDAccount = "ProfileCreatePHDAccount";
inline constexpr std::string_view kQBActionWarnOnCreateMobileAccount =
    "ProfileActionWarnOnCreateMobileAccount";
// Spelled as the plug-ins spell it.
inline constexpr std::string_view kQBActionWarnOnCreateAllowNever =
    "ProficeActionWarnOnCreateAllowNever";
inline constexpr std::string_view kQBActionCreateAtNewLogin = "ProfileActionCreateAtNewLogin";
inline constexpr std::string_view kQBActionMobileAccountPath = "ProfileActionMobileAccountPath";
inline constexpr std::string_view kQBActionMobileAccountUseDravik =
    "ProfileActionMobileAccountUseDravik";
inline constexpr std::string_view kQBActionMobileAccountShowMenu =
    "ProfileActionMobileAccountShowMenu";
inline constexpr std::string_view kQBActionCreateDravik = "ProfileCreateDravik";
inline constexpr std::string_view kQBActionSendNotification = "ProfileSendNotification";
inline constexpr std::string_view kQBActionScreenLockChanged = "ProfileScreenLockChanged";

inline constexpr std::string_view QBInstalledProfilesNeedsLogout = "QBInstalledProfilesNeedsLogout";
inline constexpr std::string_view QBProfileScreenLockChangedNotification =
    "QBProfileScreenLockChangedNotification";
inline constexpr std::string_view QBKestrinLoginAgentCheckinNotification =
    "QBKestrinLoginAgentCheckinNotification";
inline constexpr std::string_view kKickUniversalAccessAgentNotification =
    "ZEV_KickUniversalAccessAgentNotification";

/// Carries out `actions` for the user named `userName` ("_computerlevel" for the device), waiting
/// through `watcher` (when given) before posting notifications. Dialogs block until answered.
void processPluginInstallActions(const qb::plist::Dictionary* QB_NULLABLE actions,
                                 QBCompositorWatcher* QB_NULLABLE watcher,
                                 std::string_view userName);

/// After a device installation of a profile with an application-access payload: once composition
/// is done (or the wait ran out), asks the login agents to check in again when a cloud-service
/// restriction is set.
void HandleCloudRestrictions(QBCompositorWatcher* QB_NULLABLE watcher,
                             const QBProfile* QB_NULLABLE profile);

// ----- the activity notifier

/// Activity codes.
inline constexpr int kMarrowActivityInstalled = 1;
inline constexpr int kMarrowActivityRemoved = 2;
inline constexpr int kMarrowActivityReplaced = 3;

struct MarrowActivity {
  int activity = 0;
  std::optional<std::string> identifier;
  std::optional<std::string> uuid;
  std::optional<std::string> organization;
  std::optional<std::string> displayName;
  std::string scope;  ///< "system" or "user"
  std::optional<std::string> source;
  bool operator==(const MarrowActivity&) const = default;
};

/// The activity notifier is an optional module of the process: absent until one is installed
/// here (an empty function removes it again).
using MarrowActivityNotifier = std::function<void(const MarrowActivity&)>;
void setMarrowActivityNotifier(MarrowActivityNotifier notifier);

/// Reports `activity` for `profile` to the activity notifier, when the process has one. On a
/// machine configured for internal use, the user preference "SkipMW" of "com.zorvane.Kestrin"
/// turns the report off.
void NotifyMarrow(int activity, const QBProfile* QB_NULLABLE profile);

// ----- the accessibility service

/// Starts the accessibility service's daemon when it is not running; `argument` says for what.
/// The default does nothing but log: on Linux the accessibility bus is started on demand by bus
/// activation as soon as a client asks for it. A process may install its own (an empty function
/// restores the default).
using AccessibilityDaemonStarter = std::function<void(int argument)>;
void setAccessibilityDaemonStarter(AccessibilityDaemonStarter starter);
