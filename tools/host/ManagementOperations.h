// The tools module's operations beyond the plug-in calls: what the library asks about how the
// machine is managed, and the upkeep it asks for (secure-settings migration, removing device
// profiles by what they hold, the check-ins of login time). Everything is answered from what is
// really installed and recorded: the agent's store, the hint flags and the secure settings.
//
// The management status:
//   "EnrolledInWYN"          a device profile installed through the enrollment programme (its
//                            source "CloudConfiguration") is in the store
//   "MajorOSUpdatesManaged"  a device profile carries a software-update payload
//                            ("com.zorvane.SoftwareUpdate")
//   "UserApprovedMDMs"       the strings of "UserApprovedMDMs" in the device's secure settings of
//                            "com.zorvane.Kestrin.managementApproval" (the agent alone writes
//                            them); always present, empty when none were approved
//   "MDMIdentityPersistRef"  not answered: this system keeps no device-management identity yet
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

class QBProfile;

namespace qb::tools {

inline constexpr std::string_view kManagementApprovalDomain =
    "com.zorvane.Kestrin.managementApproval";
inline constexpr std::string_view kPrimaryAccountDomain = "com.zorvane.Kestrin.primaryAccount";
inline constexpr std::string_view kSoftwareUpdatePayloadType = "com.zorvane.SoftwareUpdate";
/// The payload types of system-policy rules.
inline constexpr std::array<std::string_view, 3> kSystemPolicyRulePayloadTypes = {
    "com.zorvane.systempolicy.rule", "com.zorvane.systempolicy.control",
    "com.zorvane.systempolicy.managed"};

/// Has the agent move the legacy secure-settings folder of `uid` to the user's folder. False with
/// the agent's status as a "QBProfileManager" error when it did not (the legacy folder is then
/// left as it was).
bool migrateSecureSettingsForUser(std::uint32_t uid, std::optional<JXError>* error);

/// The status above. A request other than none or {"Request": "MDMIdentityPersistRef"} gets the
/// general status.
plist::Dictionary managementStatus(const plist::Dictionary* request);

/// True when a device profile carries a payload of the system-policy rule types.
bool systemPolicyRulePayloadsAreInstalled();

/// Whether `profile` meets the match `conditions` (the dictionary under "MatchSpec"): every
/// condition given must hold. "ContainsPayloadType" (a string, or an array of strings: any of
/// them) and "ProfileIdentifier" (a string). No condition, an unknown condition or one of the
/// wrong kind is an error, so that a match this module does not understand never takes in
/// everything. `why` says what is wrong.
bool profileMatches(const QBProfile& profile, const plist::Dictionary& conditions, bool* valid,
                    std::string* why);

/// Removes every device profile that matches `request`'s "MatchSpec", one by one through the
/// profile manager's ordinary removal (lock rules, plug-ins, notifications). No match is success.
/// A match that is not understood is refused (-50, nothing removed); the first removal
/// that fails is the error, the others are still tried.
bool removeSystemProfiles(const plist::Dictionary& request, std::optional<JXError>* error);

/// True when a profile of the device or of the calling user whose identifier (or UUID) is `link`
/// is installed, and, when that profile's account records name accounts (their information a
/// string, or a dictionary with "AccountIdentifier"), `account` is among them.
bool isAccountManagedByLink(std::string_view account, std::string_view link);

/// The login window's check-in: the agent brings the profiles-installed flag up to date with its
/// store (the super-user only), and the device's profiles are counted into the log.
void preLoginCheckIn();

/// Records `guid` as the primary account's, in the device's secure settings of
/// "com.zorvane.Kestrin.primaryAccount" ("PrimaryAccountGUID"), when the directory knows a user
/// with it; an empty GUID clears the record. Logged either way.
void setPrimaryAccountGUID(std::string_view guid);

/// Payloads of the older form kept elsewhere would be moved here; this system never kept any, so
/// there is nothing to move. Logged; always true.
bool migrateBrindoPayloads(std::optional<JXError>* error);

}  // namespace qb::tools
