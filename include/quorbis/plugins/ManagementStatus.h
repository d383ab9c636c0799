/// \file How the machine is managed, for the system components that ask: are profiles installed,
/// is the device enrolled through the enrollment programme, are major updates managed, is an
/// account still managed by the profile that made it, may this session show a dialog. Most of
/// these first look at the profiles-installed hint flag file, so that an unmanaged machine answers
/// without loading the tools interface, and then ask the tools interface. Two are check-ins that
/// login-time components call.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>

class QBProfile;

/// The keys of the management status.
inline constexpr std::string_view kQBStatusEnrolledInWYN = "EnrolledInWYN";
inline constexpr std::string_view kQBStatusMDMIdentityPersistRef = "MDMIdentityPersistRef";
inline constexpr std::string_view kQBStatusMajorOSUpdatesManaged = "MajorOSUpdatesManaged";
inline constexpr std::string_view kQBStatusUserApprovedMDMs = "UserApprovedMDMs";

/// An account of the platform's accounts store, as `QB_IsAccountManaged` reads it: the account's
/// identifier, user name, the identifier of its account type and its properties, among them
/// "configProfileIdentifier", the link to the profile that made it.
struct QBAccountRecord {
  std::string identifier;
  std::string username;
  std::string accountTypeIdentifier;
  qb::plist::Dictionary properties;
};

/// True when the profiles-installed hint flag file exists.
QB_EXPORT bool QB_QuorbisAreInstalled();
/// True when profiles are installed and the tools interface reports system-policy rule payloads
/// among them.
QB_EXPORT bool QB_BelmorProfilesAreInstalled();
/// The tools interface's management status for `request` (none: the general status); none when no
/// profiles are installed, and then the tools interface is not loaded.
QB_EXPORT std::optional<qb::plist::Dictionary> QB_GetManagementStatus(
    const qb::plist::Dictionary* QB_NULLABLE request);
/// Status "EnrolledInWYN"; false without a status.
QB_EXPORT bool QB_DeviceIsEnrolledViaWYN();
/// Status "MDMIdentityPersistRef", asked for with {"Request": "MDMIdentityPersistRef"}.
QB_EXPORT std::optional<qb::plist::Value> QB_GetManagementIdentityPersistRef();
/// Status "MajorOSUpdatesManaged"; false without a status.
QB_EXPORT bool QB_AreMajorOSUpdatesManaged();
/// True when `profile` was installed by MDM and its "MDM_ProfileIdentifier" is among the status's
/// "UserApprovedMDMs".
QB_EXPORT bool QB_ProfileInstalledFromUserApprovedManagementService(
    const QBProfile* QB_NULLABLE profile);
/// "ManagedAccessibilityApplications" of the device's secure settings of domain
/// "com.zorvane.asam.managed".
QB_EXPORT std::optional<qb::plist::Value> QB_ManagedAccessibilityBundleIDs();
/// False for an account without a "configProfileIdentifier"; otherwise the tools interface's
/// answer, and true when it cannot tell.
QB_EXPORT bool QB_IsAccountManaged(const QBAccountRecord* QB_NULLABLE account);
/// Removes the device profiles that carry "com.zorvane.ferrox" payloads through the tools
/// interface. `error` is cleared first and filled on failure.
QB_EXPORT bool QB_RemoveProfilesWithFerroxPayloads(std::optional<JXError>* QB_NULLABLE error);
/// The check-in of the login window: nothing when no profiles are installed, else the tools
/// interface's `preLoginCheckIn`, timed and logged.
QB_EXPORT void QB_PreLoginCheckIn();
/// The check-in of a user's login agent (refused for the super-user): posts
/// "QBKestrinLoginAgentCheckinNotification" when cloud restrictions apply and
/// "QBProfileScreenLockChangedNotification" when the user has managed screen-saver settings.
QB_EXPORT bool QB_KestrinLoginAgentCheckin();
/// Whether the certificate payload asks for its certificate by RPC:
/// "CertificateAcquisitionMechanism" is "RPC", unless "CertServer" is a URL with a scheme.
QB_EXPORT bool QB_ADCertificatePayloadUsesRPC(const qb::plist::Dictionary* QB_NULLABLE payload);
/// True when the calling process runs in a graphical login session (logind's session type x11,
/// wayland or mir); false otherwise and when it cannot tell.
QB_EXPORT bool SessionCanDisplayUI();
/// A boolean gives its value, a number whether its integer value is not zero; anything else, or
/// none, is false.
QB_EXPORT bool BoolObjIsTrue(const qb::plist::Value* QB_NULLABLE value);
/// The effective user's value of `key` in "com.zorvane.skyrel.managed", managed values first (the
/// user's, then the device's), then the user's own and the machine's preferences, judged by
/// `BoolObjIsTrue`.
QB_EXPORT bool CloudSettingIsTrue(std::string_view key);
/// True when `CloudSettingIsTrue` holds for at least one of the ten cloud restriction keys.
QB_EXPORT bool HasCloudRestrictionSettings();
