// Validating a provisioning document: its signature against the provisioning anchor, its
// application identifier, its expiry and the devices it provisions.
#pragma once

#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/cms/Certificate.h"

namespace qb::provisioning {

/// A "QBProfileManager" error with the user info of its code.
JXError managerError(std::int32_t code);

/// The configured anchor (PEM first, then DER, under the file-system root), or why there is none
/// that counts.
Expected<platform::cms::Certificate, std::string> provisioningAnchor();

/// The profile's property list, or the refusal ("QBProfileManager" -213, -214, -211, -206, -212,
/// -215, in the order the checks meet them).
Expected<plist::Dictionary, JXError> validateProvisioningDocument(
    std::span<const std::uint8_t> data);

}  // namespace qb::provisioning
