/// \file The entry point for listing installed configuration profiles, writing their user data
/// back, and the rights check, cached administrator authorization and change announcement that
/// installing and removing share.
///
/// The manager holds no state of its own: every query goes to the management agent's profile
/// store and comes back as `QBProfile` objects. The store files each profile under a user GUID;
/// the device uses the pseudo GUID "_computerlevel", and a null user record stands for the device
/// wherever a user is expected.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Posted, with the user info of `QBProfileManager::changeNotificationUserInfo`, after a profile
/// was installed or removed.
inline constexpr std::string_view QBInstalledProfilesDidChangeNotification =
    "QBInstalledProfilesDidChangeNotification";

/// Keys and values of the change notification user info.
inline constexpr std::string_view kQBProfileUUIDKey = "ProfileUUID";
inline constexpr std::string_view kQBProfileUserUIDKey = "ProfileUserUID";
inline constexpr std::string_view kQBProfileUsernameKey = "ProfileUsername";
inline constexpr std::string_view kQBProfileActionKey = "ProfileAction";
inline constexpr std::string_view kQBProfileTypesKey = "ProfileTypes";
inline constexpr std::string_view kQBProfileActionInstall = "Install";
inline constexpr std::string_view kQBProfileActionRemove = "Remove";

/// The mode value that marks installation as part of a login.
inline constexpr std::uint64_t kQBProfileManagerModeLogin = 1;

/// Profiles as the queries return them: each stored profile once, in the store's order.
using QBProfileSet = std::vector<std::shared_ptr<QBProfile>>;
/// Receives the profiles of a listing one at a time.
using QBProfileVisitor = std::function<void(const std::shared_ptr<QBProfile>& profile)>;

class QB_EXPORT QBProfileManager {
  struct Token {};

 public:
  /// The process-wide manager, made with `initWithData` on the first call and kept for the rest
  /// of the process. `authorizationData` is not kept: rights are cached per profile instead.
  /// Never null. Safe to call from several threads.
  static std::shared_ptr<QBProfileManager> sharedProfileManager(
      const qb::plist::Data* QB_NULLABLE authorizationData);
  static std::shared_ptr<QBProfileManager> sharedProfileManager();

  /// A new manager (the data is ignored); it behaves exactly like the shared one. Starts the
  /// library's logging settings. Never null.
  static std::shared_ptr<QBProfileManager> initWithData(const qb::plist::Data* QB_NULLABLE data);
  /// Refused: logs "Calling -[QBProfileManager init] is not allowed" and yields null.
  static std::shared_ptr<QBProfileManager> init();

  /// The process-wide mode, initially 0. `kQBProfileManagerModeLogin` marks installation at
  /// login; no other value means anything to the library.
  static void setMode(std::uint64_t mode);
  static std::uint64_t getMode();

  /// "_computerlevel" for null; else the first value of the record's GUID attribute, or nothing
  /// when the record has no GUID.
  std::optional<std::string> guidForUser(const QBUserRecord* QB_NULLABLE user) const;

  /// The profiles filed under `userGUID` (the device's only when it is "_computerlevel"). Null
  /// when there are none or the agent cannot be reached; in the second case `*error` (when given)
  /// receives why.
  std::optional<QBProfileSet> profilesForUser(
      std::string_view userGUID, std::optional<JXError>* QB_NULLABLE error = nullptr) const;
  /// `profilesForUser` with the GUID of `user` (null: the device's profiles). A record without a
  /// GUID has no profiles. The exit trace event carries the code of the error in `*error`, so
  /// callers preset their slot to null.
  std::optional<QBProfileSet> profilesForUserRecord(
      const QBUserRecord* QB_NULLABLE user,
      std::optional<JXError>* QB_NULLABLE error = nullptr) const;
  /// Every installed profile, the device's and every user's, or null when there is none or the
  /// listing failed (why, in `*error` when given). (A caller that is not the super-user is given
  /// only what the agent lets it read.)
  std::optional<QBProfileSet> allProfiles(
      std::optional<JXError>* QB_NULLABLE error = nullptr) const;

  /// The profiles installed for `user` (null: the device), for callers that act on the answer:
  /// an empty set when there are none (also for a record without a GUID), an error when the
  /// listing failed (no agent, an agent that went away or refused, a reply without records). The
  /// error's domain is "QBProfileManager"; `QBErrorMeansAgentUnavailable` tells the agent's
  /// absence. An installation that has not finished is in the set with `installFinished()`
  /// false; one whose installing process is gone is backed out on the way (the plug-ins remove
  /// what it may have applied, then its entry goes) and left out, unless that fails.
  qb::Expected<QBProfileSet, JXError> installedProfiles(const QBUserRecord* QB_NULLABLE user) const;
  /// The profiles among `installedProfiles(user)` whose identifier is `identifier`, in the same
  /// order and with the same handling of unfinished installations; the store finds them by their
  /// identifier, so the cost does not grow with what else is installed.
  qb::Expected<QBProfileSet, JXError> installedProfilesWithIdentifier(
      std::string_view identifier, const QBUserRecord* QB_NULLABLE user) const;
  /// Every installed profile the caller may read, or why the listing failed; unfinished
  /// installations as above.
  qb::Expected<QBProfileSet, JXError> allInstalledProfiles() const;
  /// `installedProfiles(user)` and `allInstalledProfiles()` one profile at a time: `visit` gets
  /// each profile as the agent's reply is read, the same profiles in the same order, unfinished
  /// and abandoned installations handled the same way. A caller that uses each profile once (a
  /// listing printed as it goes) so never holds the whole store. Returns the listing's error, or
  /// nothing. A listing that fails visits nothing, except for a reply that breaks off part way:
  /// the profiles before the break have then been visited, and the error still says it failed.
  std::optional<JXError> visitInstalledProfiles(const QBUserRecord* QB_NULLABLE user,
                                                const QBProfileVisitor& visit) const;
  std::optional<JXError> visitAllInstalledProfiles(const QBProfileVisitor& visit) const;
  /// True exactly when the store holds at least one profile (device or user).
  bool profilesAreInstalled() const;

  /// Writes the profile's current user data back to the store, under the profile's identifier
  /// and the user's GUID (the device's for null). Returns the store's error (also when no agent
  /// answers: the data is then not kept), or nothing: also when the profile has no user data,
  /// which is then not written. The number of stored profiles with
  /// that identifier is only logged; the write is sent whatever it is.
  std::optional<JXError> flushProfileUserData(const QBProfile& profile,
                                              const QBUserRecord* QB_NULLABLE user) const;
  std::optional<JXError> flushProfileUserData(const QBProfile& profile,
                                              std::string_view userGUID) const;

  /// Whether the calling process may change `profile` for `user` (null: the device). The
  /// super-user may change anything, and so may anyone change a profile installed by MDM; a guest
  /// may change nothing else; a profile assigned to the device needs the administrator right,
  /// obtained through `DoCachedAuthorization`, so the handle stays in the profile.
  bool isUserAllowed(const QBUserRecord* QB_NULLABLE user, QBProfile& profile) const;

  /// Asks the agent to bring the profiles flag file up to date and to recompose the managed
  /// settings of `userName` (none, or "_computerlevel": the device) for the profile, carrying the
  /// install-at-login flag when the mode is `kQBProfileManagerModeLogin`. Failures are only
  /// logged.
  void recompositeKestrin(std::optional<std::string_view> userName,
                          std::optional<std::string_view> profileUUID, uid_t uid,
                          const qb::plist::Dictionary* QB_NULLABLE infoDict) const;

  /// The user info of the change notification: "ProfileUUID", "ProfileUserUID" ("0" when the
  /// process runs as the super-user, else its real uid in decimal), "ProfileUsername" (the
  /// user's short name, only when the process is not the super-user and a user is given),
  /// "ProfileAction" and "ProfileTypes" (the payload types in payload order; payloads without one
  /// are skipped).
  static qb::plist::Dictionary changeNotificationUserInfo(const QBProfile& profile,
                                                          const QBUserRecord* QB_NULLABLE user,
                                                          std::string_view action);

  // ----- installing and removing

  /// Installs `profile` for `user` (null: the device), replacing an installed profile with the
  /// same identifier. The payload plug-ins validate it and apply its payloads; the profile is in
  /// the store, marked pending, while they do. Returns nothing on success, else the error; a
  /// failure after the profile was stored backs the installation out, leaves "_installFailed" in
  /// the profile's user data and the profile out of the store. Announces the change and carries
  /// out the actions the plug-ins asked for only on success. Blocks on plug-ins, the agent and
  /// possibly an authorization dialog.
  std::optional<JXError> installProfile(const std::shared_ptr<QBProfile>& profile,
                                        const QBUserRecord* QB_NULLABLE user) const;
  /// As above. Replacing an installed revision removes it, so each stored entry with the same
  /// identifier for `user` must first pass the lock rules of `uninstallProfile` (the caller's
  /// rights, a removal password `removalPassword` must match, the removal-disallowed flag, the
  /// administrator right overriding both); a refusal returns the removal's error before any
  /// plug-in runs or the store changes. `removalPassword` also goes to the agent, which holds the
  /// same locks for callers that are not the super-user.
  std::optional<JXError> installProfile(const std::shared_ptr<QBProfile>& profile,
                                        const QBUserRecord* QB_NULLABLE user,
                                        std::optional<std::string_view> removalPassword) const;

  /// Removes `profile` for `user` (null: the device). Unless `ignoringAuth`, a profile locked by a
  /// removal password that `removalPassword` does not match, or by the removal-disallowed flag,
  /// needs the administrator right, which overrides both. A wrong password costs a second. For a
  /// caller that is not the super-user the agent holds the same locks itself, whatever
  /// `ignoringAuth` says: `removalPassword` goes along with the deletion, and the agent asks the
  /// policy service whether the calling process holds the administrator right.
  std::optional<JXError> uninstallProfile(const std::shared_ptr<QBProfile>& profile,
                                          const QBUserRecord* QB_NULLABLE user,
                                          std::optional<std::string_view> removalPassword,
                                          bool ignoringAuth = false) const;
  /// Removes the stored profile with `identifier` for `user` (the first, when several share it)
  /// as `uninstallProfile` does. `authData`, the 32-byte external form of an authorization the
  /// caller already holds, is given to that profile so that a granted right is reused.
  std::optional<JXError> uninstallProfileByIdentifier(
      std::string_view identifier, const QBUserRecord* QB_NULLABLE user,
      std::optional<std::string_view> removalPassword, bool ignoringAuth = false,
      const qb::plist::Data* QB_NULLABLE authData = nullptr) const;
  /// The removal without lock rules or trace events: every stored entry with the profile's
  /// identifier for the user leaves the store, then the plug-ins revert the payloads and the
  /// change is announced. The plug-ins' refusal to validate does not stop it but is what it
  /// returns.
  std::optional<JXError> uninstallProfileCore(const std::shared_ptr<QBProfile>& profile,
                                              const QBUserRecord* QB_NULLABLE user) const;
  /// Empties the whole profile store, without calling any plug-in, when the machine is configured
  /// for internal use and the caller is the super-user.
  std::optional<JXError> removeAllProfiles() const;

  explicit QBProfileManager(Token) {}
  QBProfileManager(const QBProfileManager&) = delete;
  QBProfileManager& operator=(const QBProfileManager&) = delete;
};

/// Obtains `right` for the calling process with the authorization handle cached in `profile`,
/// making and storing one when the profile has none, and allowing a dialog. While a grant lasts,
/// asking again on the same profile shows no second dialog; a fresh profile asks anew. Returns 0
/// when granted, -128 when the user cancelled (however the service reported it), or the service's
/// status; kQBAuthorizationStatusInvalidPointer for a null profile. Blocks while a dialog is shown.
QB_EXPORT std::int32_t DoCachedAuthorization(QBProfile* QB_NULLABLE profile,
                                             std::string_view right);
