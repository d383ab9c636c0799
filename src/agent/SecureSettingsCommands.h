// The agent request that writes secure settings: one property-list file per settings domain,
// written by the agent alone, in the device's settings folder or in a user's.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <string_view>

/// Asks the agent to write `settings` as the secure settings of `domain`: for the device when
/// `userGUID` is none (or empty), else for the user of that GUID. 0 on success; the agent's
/// status (-50 a domain or GUID it cannot use, -54 not the super-user, -36 the file could not be
/// written); the transport status when the exchange failed; -1 when the agent cannot be reached
/// or the settings cannot be serialized.
std::int32_t MIG_WriteSecureSettings(std::string_view domain,
                                     std::optional<std::string_view> userGUID,
                                     const qb::plist::Dictionary& settings);

/// Asks the agent to move the legacy secure-settings folder of the user `uid` (named by its short
/// name) to the user's folder (named by its GUID), in one rename. 0 on success (also when the
/// user's folder already exists: the legacy folder is then left alone); -43 no such user or no
/// legacy folder; -54 the caller is neither the super-user nor that user; -36 the move failed
/// (a link, a folder others may change, a disk that refused), the legacy folder left as it was;
/// the transport status when the exchange failed; -1 when the agent cannot be reached.
std::int32_t MIG_MigrateSecureSettings(std::uint32_t uid);
