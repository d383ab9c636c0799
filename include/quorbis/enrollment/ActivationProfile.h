/// \file The enrollment (activation) profile: fetched from the management server through the
/// agent, with the server's request for credentials handed back as a prompt.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>

/// Fetches the enrollment profile for `configuration` (the activation record) with the
/// credentials in `authentication` (none: an empty dictionary). Super-user only (-54). When the
/// server asks for credentials the error is "ConfigProfilePluginDomain" 401 with its "Prompt"
/// text; `outData` is set only when the profile came.
QB_EXPORT std::optional<JXError> QBGetActivationProfile(
    const qb::plist::Dictionary& configuration,
    const qb::plist::Dictionary* QB_NULLABLE authentication,
    std::optional<qb::plist::Data>* QB_NULLABLE outData);
