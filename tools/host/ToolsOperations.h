// The tools module's plug-in operations: validating, installing and removing the payloads of a
// profile through the plug-in services that own their types. Payloads that no plug-in owns, or
// whose plug-in does not implement the operation, are left alone here: the agent's recomposition
// applies what they carry.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/PluginDescriptors.h"

class QBProfile;

namespace qb::tools {

inline constexpr std::string_view kDomainsHandledByPlugin = "QBPluginsInfo_DomainsHandledByPlugin";
inline constexpr std::string_view kPluginActions = "QBPlugInsInfo_Actions";

/// Every owned payload through "Delegate:ValidatePayload", in payload order; the flags the
/// plug-ins answer are combined. The first refusal ends it with the plug-in's error ("-308" when
/// it gave none); a plug-in that cannot be reached fails with -319 naming the payload.
bool validateProfile(const PluginCatalog& catalog, const std::shared_ptr<QBProfile>& profile,
                     std::string_view userGUID, std::uint32_t* responseFlags,
                     std::optional<JXError>* error);

/// Every owned payload through "Delegate:InstallPayload" with the profile's archive and the
/// replaced profile's. The user data of the profile each plug-in hands back becomes the profile's,
/// so the next plug-in and the caller see it. `outInfo` lists the UUIDs of the payloads the
/// plug-ins installed and the actions they returned, merged. The first failure ends it with the
/// plug-in's error (-305 when it gave none, -319 when it could not be reached or went away).
bool installProfile(const PluginCatalog& catalog, const std::shared_ptr<QBProfile>& profile,
                    std::string_view userGUID, const std::shared_ptr<QBProfile>& existingProfile,
                    std::optional<plist::Dictionary>* outInfo, std::optional<JXError>* error);

/// The payloads of `profile` whose UUIDs (compared ignoring case) are listed, through
/// "Delegate:RemovePayload". A failure does not stop the others; the first one is reported
/// (-318 when the plug-in gave no error, -320 when it could not be reached).
bool removePayloads(const PluginCatalog& catalog, const std::vector<std::string>& payloadUUIDs,
                    const std::shared_ptr<QBProfile>& profile, std::string_view userGUID,
                    std::optional<plist::Dictionary>* outInfo, std::optional<JXError>* error);

/// The presentation of each payload (QB_CopyProfilePresentation's form): for an owned payload,
/// "Delegate:BuildDisplayDetails", "Delegate:BuildMissingInfo" and
/// "Delegate:BuildAdditionalWarnings" (phase "Install") as far as its plug-in implements them. A
/// plug-in's refusal of one of them leaves that entry out (logged); a plug-in that cannot be
/// reached fails the whole with -319.
std::optional<plist::Array> copyPresentation(const PluginCatalog& catalog,
                                             const std::shared_ptr<QBProfile>& profile,
                                             std::string_view userGUID,
                                             std::optional<JXError>* error);

/// The user GUID of the operation running on this thread, if any (for the variables of payload
/// strings).
std::optional<std::string> servingUserGUID();

}  // namespace qb::tools
