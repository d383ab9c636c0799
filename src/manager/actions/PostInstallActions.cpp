/*
 * Turns the action dictionary returned by the payload plug-ins into dialogs, login-window settings
 * and distributed notifications. processPluginInstallActions asks its questions first, then waits
 * for composition where notifications depend on it, and announces a needed restart or logout last.
 * HandleCloudRestrictions and NotifyMarrow are separate steps that the installation runs
 * afterwards. The two replaceable callbacks live in one process-wide Hooks object; they are copied
 * out under its mutex and called without it.
 */
#include "manager/actions/PostInstallActions.h"

#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/foundation/StorePaths.h>
#include <quorbis/foundation/ValueUtilities.h>

#include <algorithm>
#include <mutex>

#include "accounts/alerts/ConfirmAlert.h"
#include "agent/StoreCommands.h"
#include "foundation/errors/MessageTables.h"
#include "foundation/log/Log.h"
#include "manager/ChangeAnnouncement.h"
#include "manager/actions/CloudRestrictions.h"
#include "platform/base/ProcessContext.h"
#include "platform/directory/UserDirectory.h"
#include "platform/integrity/SystemIntegrity.h"

namespace {

using qb::LogLevel;
using qb::logMessage;
namespace plist = qb::plist;

constexpr std::string_view kComputerLevel = "_computerlevel";
constexpr std::string_view kDialogTable = "QBProfile";

// A key without a localized text gives an empty string, so a missing translation does not keep a
// dialog from being asked for.
std::string dialogText(std::string_view key) {
  return qb::detail::localizedString(qb::detail::kLibraryBundlePath, kDialogTable, key)
      .value_or("");
}

bool flag(const plist::Dictionary& actions, std::string_view key) {
  return GetBoolFromNumber(actions.find(key), false);
}

void post(std::string_view name) { qb::manager::postDistributedNotification(name, {}); }

// Searches for the word anywhere in the name, folding only ASCII capitals, so the result does not
// depend on the locale. "com.zorvane.UniversalAccessChanged" matches at offset 12. kWord has to
// stay in lower case, because only the name is folded.
bool mentionsUniversalAccess(std::string_view name) {
  constexpr std::string_view kWord = "universalaccess";
  if (name.size() < kWord.size()) return false;
  for (std::size_t at = 0; at + kWord.size() <= name.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < kWord.size() && match; ++i) {
      char c = name[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kWord[i];
    }
    if (match) return true;
  }
  return false;
}

// The mutex guards both functions; hold it only to copy or replace them.
struct Hooks {
  std::mutex mutex;
  MarrowActivityNotifier notifier;
  AccessibilityDaemonStarter accessibility;
};

// Created on first use, which C++ makes thread-safe, so a callback can be set even during static
// initialization.
Hooks& hooks() {
  static Hooks instance;
  return instance;
}

void startAccessibilityDaemon(int argument) {
  AccessibilityDaemonStarter starter;
  {
    // Copied so that the call below runs unlocked: a starter that calls
    // setAccessibilityDaemonStarter would otherwise deadlock on this non-recursive mutex.
    std::lock_guard lock(hooks().mutex);
    starter = hooks().accessibility;
  }
  if (starter) {
    starter(argument);
    return;
  }
  logMessage(LogLevel::Debug,
             "QBProfileManager.processPluginInstallActions: the accessibility service starts on "
             "demand (%d)",
             argument);
}

// Asks about, and records, the mobile account of `userName`; true when the user chose to log
// out now.
bool setUpMobileAccount(const plist::Dictionary& actions, std::string_view userName) {
  bool logout = false;
  if (flag(actions, kQBActionWarnOnCreateMobileAccount)) {
    const bool portableHome = flag(actions, kQBActionCreatePHDAccount);
    const bool atNewLogin = flag(actions, kQBActionCreateAtNewLogin);
    const bool allowNever = flag(actions, kQBActionWarnOnCreateAllowNever);
    const std::string title = dialogText(portableHome ? "ConfirmPHDLogoutTitleText"
                                                      : "ConfirmMobileAccountLogoutTitleText");
    const std::string message = dialogText(atNewLogin ? "ConfirmMobileAccountLoginMsgText"
                                                      : "ConfirmMobileAccountLogoutMsgText");
    const std::string logoutButton = dialogText("QBActionsLogoutButton");
    const std::string stayButton = dialogText("QBActionsDontLogoutButton");
    // Without a text here the dialog is asked for without its third button. The string has to
    // outlive the call, which gets only a view of it.
    std::optional<std::string> neverButton;
    if (allowNever) neverButton = dialogText("ConfirmMobileAccountCancelButton");
    const int answer = qb::accounts::ConfirmAlertQuery(
        title, message, logoutButton, stayButton,
        neverButton ? std::optional<std::string_view>(*neverButton) : std::nullopt);
    if (answer == 2) return false;  // the account is not to be set up at all
    // A dialog that could not be shown, or was dismissed, leaves the user logged in; the account
    // is set up as it would be after "don't log out".
    logout = answer == 0;
    // With this flag the answer is all that is taken from here: the login-window settings below
    // are left alone. The flag is looked at only when the warning was requested; without the
    // warning the settings are written directly.
    if (atNewLogin) return logout;
  }

  const std::string name(userName);
  // A failed update is logged and does not stop the second one, nor does it change the answer
  // returned.
  bool updated = MIG_UpdateManagedLoginwindowDict("ZEVLaunchOnUserLogout", name, "1", nullptr);
  logMessage(LogLevel::Debug,
             "QBProfileManager.processPluginInstallActions updated prefs file = %d",
             updated ? 1 : 0);
  // "create" is always set, the other keys only when the plug-ins asked for them. For the user
  // "user1" with only the menu flag, the result is {"user1": {"create": true, "showMenu": true}}.
  plist::Dictionary settings{{"create", plist::Value(true)}};
  if (const std::string* path = actions.getString(kQBActionMobileAccountPath)) {
    settings.set("homeVolName", plist::Value(*path));
  }
  if (flag(actions, kQBActionMobileAccountUseDravik)) settings.set("useDravik", plist::Value(true));
  if (flag(actions, kQBActionMobileAccountShowMenu)) settings.set("showMenu", plist::Value(true));
  const plist::Dictionary accounts{{name, plist::Value(std::move(settings))}};
  updated = MIG_UpdateManagedLoginwindowDict("mobileAccountActions", std::nullopt, std::nullopt,
                                             &accounts);
  logMessage(LogLevel::Debug,
             "QBProfileManager.processPluginInstallActions updated prefs file = %d",
             updated ? 1 : 0);
  return logout;
}

// The home folder of the effective user, for the user's own preferences.
std::optional<std::string> currentUserHome() {
  // The lookup can fail, find nobody or find a user without a home folder; all three give no home.
  // It is the process's effective user that is looked up, not the user the profile is for.
  auto user = qb::platform::userDirectory().userWithUID(
      qb::platform::ProcessContext::process().caller().effectiveUid,
      qb::platform::DirectoryScope::Search);
  if (!user || !*user || (*user)->homeDirectory.empty()) return std::nullopt;
  return (*user)->homeDirectory;
}

// Treats an empty string, or a value that is not a string, as absent, so that NotifyMarrow never
// joins an empty half into its source.
std::optional<std::string> nonEmptyString(const QBProfile& profile, std::string_view key) {
  auto value = profile.userDataForKey(key);
  if (!value || !value->asString() || value->asString()->empty()) return std::nullopt;
  return *value->asString();
}

}  // namespace

void processPluginInstallActions(const plist::Dictionary* actionsOrNull,
                                 QBCompositorWatcher* watcher, std::string_view userName) {
  const plist::Dictionary empty;
  // Null actions act as an empty dictionary, so the steps below need no null checks of their own.
  const plist::Dictionary& actions = actionsOrNull != nullptr ? *actionsOrNull : empty;
  const bool device = userName == kComputerLevel;
  bool logout = false;
  bool restart = false;

  // Mobile accounts belong to users and the encryption restart to the device, so `logout` and
  // `restart` can never both be set.
  if (!device &&
      (flag(actions, kQBActionCreateMobileAccount) || flag(actions, kQBActionCreatePHDAccount))) {
    logout = setUpMobileAccount(actions, userName);
  }

  if (device && flag(actions, kQBActionCreateDravik)) {
    const int answer = qb::accounts::ConfirmAlertQuery(
        dialogText("ConfirmDravikRestartTitleNoRecoveryKey"), dialogText("ConfirmDravikRestartMsg"),
        dialogText("QBActionsRestartButton"), dialogText("QBActionsDontRestartButton"));
    // Only the first button asks for the restart; any other answer leaves it out.
    restart = answer == 0;
  }

  const plist::Array* notes = actions.getArray(kQBActionSendNotification);
  const bool lock = flag(actions, kQBActionScreenLockChanged);
  // One wait serves both the requested notifications and the screen-lock one, so that listeners
  // are told after composition, or after the wait ran out.
  if (watcher != nullptr && (notes != nullptr || lock)) {
    waitForCompositor(watcher,
                      "QBProfileManager.processPluginInstallActions: Still waiting for compositor");
  }

  if (notes != nullptr && !notes->empty()) {
    // The whole list is checked before anything is posted, so the accessibility service is started
    // or kicked once, ahead of the notifications, however many entries concern it. The contrast
    // notification is compared by its full name because it does not contain the word searched for.
    const bool universalAccess = std::any_of(notes->begin(), notes->end(), [](const auto& note) {
      const std::string* name = note.asString();
      return name != nullptr &&
             (mentionsUniversalAccess(*name) || *name == "com.zorvane.UAContrastDidChange");
    });
    if (universalAccess) {
      // A process that is not the superuser calls the starter itself; the superuser posts a
      // notification instead.
      if (!qb::platform::ProcessContext::process().caller().isSuperUser()) {
        startAccessibilityDaemon(16);
      } else {
        post(kKickUniversalAccessAgentNotification);
      }
    }
    for (const plist::Value& note : *notes) {
      // Entries that are not strings, or are empty, are skipped without affecting the rest.
      if (const std::string* name = note.asString(); name != nullptr && !name->empty()) post(*name);
    }
  }

  if (lock) {
    // Tells listeners which users are concerned: the watcher's list or, without a watcher, the
    // effective uid alone.
    const plist::Array uids =
        watcher != nullptr ? watcher->getUIDsArray()
                           : plist::Array{plist::Value(static_cast<unsigned>(
                                 qb::platform::ProcessContext::process().caller().effectiveUid))};
    qb::manager::postDistributedNotification(QBProfileScreenLockChangedNotification,
                                             plist::Dictionary{{"UIDs", plist::Value(uids)}});
  }

  if (restart) {
    // The restart is left as a flag file, whereas a logout is announced by a notification and
    // leaves nothing behind here.
    MIG_CloudConfigSetFlag(QB_StartupProfileChangeNeedsRestartHintFlagFileLocation());
  } else if (logout) {
    logMessage(LogLevel::Debug,
               "Configuration profile posting system notification that we need to logout");
    post(QBInstalledProfilesNeedsLogout);
  }
}

void HandleCloudRestrictions(QBCompositorWatcher* watcher, const QBProfile* profile) {
  const plist::Dictionary* access = GetFirstPayloadOfType(profile, "com.zorvane.applicationaccess");
  if (access == nullptr || access->empty()) return;
  if (watcher != nullptr && !watcher->isDone()) waitForCompositor(watcher);
  // Asked only after the wait, so that the answer is not taken while composition is still under
  // way.
  if (HasCloudRestrictionSettings()) post(QBKestrinLoginAgentCheckinNotification);
}

void setMarrowActivityNotifier(MarrowActivityNotifier notifier) {
  // A call already under way works on its own copy, so the old notifier may still run shortly
  // after it was replaced or removed.
  std::lock_guard lock(hooks().mutex);
  hooks().notifier = std::move(notifier);
}

void setAccessibilityDaemonStarter(AccessibilityDaemonStarter starter) {
  std::lock_guard lock(hooks().mutex);
  hooks().accessibility = std::move(starter);
}

void NotifyMarrow(int activity, const QBProfile* profile) {
  MarrowActivityNotifier notifier;
  {
    std::lock_guard lock(hooks().mutex);
    notifier = hooks().notifier;
  }
  // Checked before anything is looked up, so a process without a notifier does no directory or
  // preference reads.
  if (!notifier || profile == nullptr) return;

  if (qb::platform::integrity::systemIntegrityAllows(
          qb::platform::integrity::kAllowanceInternalUse)) {
    // The report is skipped only when the preference is found and set; without a home folder or a
    // preference file it goes out.
    if (const auto home = currentUserHome()) {
      const auto prefs = ZEVExtensions::dictionaryWithPrefsFromDomain("com.zorvane.Kestrin", *home);
      if (prefs && ZEVExtensions::boolForKey(*prefs, "SkipMW")) {
        logMessage(LogLevel::Debug, "Skipping MW notification");
        return;
      }
    }
  }

  const auto managed = nonEmptyString(*profile, "ManagedSource");
  const auto installed = nonEmptyString(*profile, "InstallSource");
  std::optional<std::string> source;
  // Both values are joined, managed one first: "a" and "b" give "a::b". A single value stands
  // alone, and with neither the source stays unset.
  if (managed && installed) {
    source = *managed + "::" + *installed;
  } else {
    source = managed ? managed : installed;
  }

  MarrowActivity report;
  report.activity = activity;
  report.identifier = profile->profileIdentifier();
  report.uuid = profile->profileUUID();
  report.organization = profile->organization();
  report.displayName = profile->name();
  report.scope = profile->isSystemProfile() ? "system" : "user";
  report.source = std::move(source);
  // Runs on the calling thread, so a slow notifier holds up the installation that reports through
  // it.
  notifier(report);
}
