// The agent requests behind the directory-stored profiles (routines 18037 and 18038).
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string_view>

/// The agent's answer whether `userName` has directory-stored profiles; false when there is no
/// agent or the exchange fails.
bool MIG_HasKYProfiles(std::string_view userName);
/// The agent's array of profile-information dictionaries for `userName`; nothing when there is
/// no agent, the exchange fails or the reply is not an array.
std::optional<qb::plist::Array> MIG_GetKYProfiles(std::string_view userName);
