// The profiles the directory offers a user (or, for no user, the computer), as the agent gathers
// them from directory records: for "directory list" and for installing one by its attribute UUID.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>
#include <string_view>

#include "Outcome.h"

namespace qb::profiles {

/// The profile-information dictionaries for `userName` ("" for the computer's only). Nothing,
/// with `failure` filled, when the agent gives no answer.
std::optional<plist::Array> directoryProfiles(std::string_view userName, Failure* failure);

/// The one whose "KYAttributeUUID" equals `uuid` (ignoring case), with its document in "Data".
/// Nothing, with `failure` filled (NotFound when no such profile is offered).
std::optional<plist::Dictionary> directoryProfileWithUUID(std::string_view userName,
                                                          std::string_view uuid, Failure* failure);

}  // namespace qb::profiles
