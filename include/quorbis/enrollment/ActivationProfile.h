/// \file The enrollment (activation) profile: fetched from the management server through the
/// agent, with the server's request for credentials handed back as a prompt.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>

/// Fetches the enrollment profile for `configuration` (the activation record) with the
/// credentials in `authentication` (none: an empty dictionary). Super-user only (-54). When the
/// server asks for credentials the error is "ConfigProfilePluginDomain" 401 with its "Prompt"
/// text; `outData` is set only when the profile came.
QB_EXPORT std::optional<JXError> QBGetActivationProfile(
    const qb::plist::Dictionary& configuration,
    const qb::plist::Dictionary* QB_NULLABLE authentication,
    std::optional<qb::plist::Data>* QB_NULLABLE outData);

/// Installs the enrollment profile `data` through the tools interface, for the device or, with
/// `userGUID`, on that user's behalf, marked as a cloud-configuration install. Super-user only.
QB_EXPORT std::optional<JXError> QBInstallActivationProfile(
    const qb::plist::Data& data, const std::string* QB_NULLABLE userGUID);
/// As the setup assistant installs it: `outResult` receives the account settings of the server's
/// setup configuration ("SkipPrimarySetupAccountCreation", "SetPrimarySetupAccountAsRegularUser",
/// "Users" with the administrator account), and the user's passcode payloads are applied.
QB_EXPORT std::optional<JXError> QBInstallActivationProfileFromSetupAssistant(
    const qb::plist::Data& data, const qb::plist::Dictionary* QB_NULLABLE authentication,
    std::optional<qb::plist::Dictionary>* QB_NULLABLE outResult);
/// With the caller's options, whose "UserData" entries go into the installation's user data.
QB_EXPORT std::optional<JXError> QBInstallActivationProfilePriv(
    const qb::plist::Data& data, const std::string* QB_NULLABLE userGUID,
    const qb::plist::Dictionary& options);
/// Tells the tools interface the primary account the setup assistant created.
QB_EXPORT void QBSetPrimaryAccountGUID(const std::string& guid);
/// Records the user the setup assistant created (`info` with its "GeneratedUUID", a local user):
/// -50 for missing or malformed information, -43 when no local user has that GUID.
QB_EXPORT std::optional<JXError> QBSetSetupAssistantUserInfo(const qb::plist::Value& info);
