// What installing and removing profiles share inside the manager: the keys the plug-ins answer
// with, the user-data markers of an installation, the errors both build, and the helpers that
// pick payloads apart.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::manager {

/// Keys of the info dictionary the tools interface returns from installing and removing.
inline constexpr std::string_view kPluginsInfoDomainsHandled =
    "QBPluginsInfo_DomainsHandledByPlugin";
inline constexpr std::string_view kPluginsInfoActions = "QBPlugInsInfo_Actions";

/// User-data markers of an installation in progress or backed out.
inline constexpr std::string_view kUserDataInstallPending = "_installPending";
inline constexpr std::string_view kUserDataInstalledPayloadUUIDs = "_installedPayloadUUIDs";
inline constexpr std::string_view kUserDataPendingUserGUID = "_pendingUserGUID";
inline constexpr std::string_view kUserDataInstallFailed = "_installFailed";

/// Validation response flags.
inline constexpr std::uint32_t kValidationInstallNeedsAdmin = 1;
inline constexpr std::uint32_t kValidationRemovalNeedsAdmin = 2;

/// User data that describes a document or where it came from: a new revision brings its own, so
/// these are never carried over from the profile it replaces.
inline constexpr std::string_view kUserDataNotCarriedOver[] = {
    "ConsentText",      "PayloadScope",           "RemovalDate",    "DurationUntilRemoval",
    "ManagedSource",    "PayloadExpirationDate",  "InstalledByUID", "InstallSource",
    "ManuallyApproved", "SyntheticInputDetected", "WasEncrypted",   "FileModDate",
    "KY_AttributeUUID", "CMSCertificatesInfo",    "KY_RecordNode",  "KY_RecordType",
};

/// A "QBProfileManager" error with the message of `code`.
JXError profileManagerError(std::int32_t code);

/// The error of a refused administrator authorization: a cancelled dialog is
/// "HXOSStatusErrorDomain" -128 without user info, any other status a "QBProfileManager" error
/// with the status as its code.
JXError authorizationError(std::int32_t status);

/// "<code> (<description>)" for log lines; "0 (no error)" for none.
std::string describeForLog(const std::optional<JXError>& error);

/// The short name of `user`, or "_computerlevel" for the device.
std::string userNameFor(const QBUserRecord* QB_NULLABLE user);

}  // namespace qb::manager

/// The "PayloadUUID" (or "PayloadType") strings of the payloads, in order; payloads without one
/// are skipped.
std::vector<std::string> GetPayloadUUIDsForPayloads(const qb::plist::Array* QB_NULLABLE payloads);
std::vector<std::string> GetPayloadTypesForPayloads(const qb::plist::Array* QB_NULLABLE payloads);

/// Asks the plug-ins to remove the payloads of `replaced` that `newProfile` no longer carries:
/// those whose UUID (compared ignoring case) the new revision lacks, payloads without a UUID, but
/// never an MDM payload while the new revision has one. Returns `replaced` as the plug-ins left it
/// (unchanged when either profile is null or nothing is obsolete); `outActions`, when given,
/// receives the post-install actions they returned.
std::shared_ptr<QBProfile> CallPluginsToUninstallObsoletePayloads(
    std::shared_ptr<QBProfile> replaced, const QBProfile* QB_NULLABLE newProfile,
    std::string_view userGUID, std::optional<qb::plist::Dictionary>* QB_NULLABLE outActions);
