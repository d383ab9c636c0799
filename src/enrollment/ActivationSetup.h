// The pieces of the enrollment profile's installation that are decisions on dictionaries: the
// installation options handed to the tools interface, the administrator account and the account
// settings of the server's setup configuration, and the user's passcode payloads.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>

namespace qb::enrollment {

/// {"UserData": the caller's entries, then "ManagedSource" = "CloudConfiguration",
/// "CloudConfiguration_UserGUID" = `userGUID`, "CloudConfiguration_Info" = `recordCache`;
/// "OtherOpts": {"ActivationAuth": `authentication` or {}, "ForSetupAssistant": 1 or 0}}.
plist::Dictionary activationInstallOptions(const plist::Dictionary* callerOptions,
                                           const std::string& userGUID,
                                           const plist::Dictionary& recordCache,
                                           const plist::Dictionary* authentication,
                                           bool forSetupAssistant);

/// The administrator account of a setup configuration: the first of "AutoSetupAdminAccounts"
/// when that is an array (an empty array: none), else "AdminAccount"; none unless a dictionary.
std::optional<plist::Dictionary> GetAdminAccount(const plist::Dictionary& setup);

/// The account settings for the setup assistant from the setup information; none without a
/// "SetupConfiguration" with entries. The password hash is passed through and never logged.
std::optional<plist::Dictionary> setupAccountResult(const plist::Dictionary& setupInfo);

/// Hands every passcode payload of the "InstallProfile" requests of "UserConfiguration" to the
/// passcode merge. True when one was processed.
bool processUserConfiguration(const plist::Dictionary& setupInfo);

}  // namespace qb::enrollment
