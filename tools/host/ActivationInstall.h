// installActivationProfile:options:returningMDMSetupInfo:returningError:, the tools interface's
// installation of the enrollment profile.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qb::tools {

/// Decodes and installs the enrollment profile through the profile manager (so through the
/// plug-ins and the store), with the "UserData" entries of `options` in its user data (the
/// "CloudConfiguration" source among them): for the user whose GUID is the non-empty
/// "CloudConfiguration_UserGUID" there ("ConfigProfilePluginDomain" -43 when no user has it),
/// else for the device. The authentication in "OtherOpts" is used for nothing and kept nowhere.
/// Returns the installed profile's identifier; on failure none, with the error in `error`.
/// `outSetupInfo` receives, once the document decoded (also when the installation then fails),
/// the setup information it carries: the top-level "SetupConfiguration" and "UserConfiguration"
/// of the document, or of a signed or encrypted one's verified content (an empty dictionary
/// without them).
std::optional<std::string> installActivationProfile(std::span<const std::uint8_t> profileData,
                                                    const plist::Dictionary& options,
                                                    std::optional<plist::Dictionary>* outSetupInfo,
                                                    std::optional<JXError>* error);

}  // namespace qb::tools
