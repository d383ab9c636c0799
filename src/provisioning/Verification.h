// Whether a program's requested entitlements are granted by a provisioning profile that names
// its signing certificate.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string_view>
#include <vector>

namespace qb::provisioning {

/// The check over validated candidates (each {"QBInstalledProvisioningProfilesDictionaryKey":
/// property list}): the result dictionary of a grant, or none with the refusal in the slot.
std::optional<plist::Dictionary> VerifyProvisioningProfiles(
    const std::vector<plist::Dictionary>& candidates, const plist::Dictionary& options,
    std::optional<JXError>* error);

/// Whether the allowed value grants the requested one: equal values, the allowed "*", a string
/// under an allowed "prefix.*", arrays element by element (as sets), a string among an allowed
/// array.
bool matchEntitlement(const plist::Value& requested, const plist::Value& allowed);
/// Every requested element granted by some allowed element; an empty request always matches, an
/// empty allowance grants nothing else.
bool matchEntitlementArray(const plist::Array& requested, const plist::Array& allowed);

/// Stores "ProvisioningProfiles" 1 with `description` and the entries of `extra`, unless there is
/// no slot or it already holds an error.
void SetError(std::optional<JXError>* error, std::string_view description,
              const plist::Dictionary* extra);

}  // namespace qb::provisioning
