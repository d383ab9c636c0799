// What the passcode merge asks of the rest of the system: the profiles installed for a scope and
// the agent's policy request. Tests install `ScopedOverride<PasscodePolicyServices>` to list
// profiles of their own and to see every request.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/manager/QBProfileManager.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qb::accounts {

struct PasscodePolicyServices {
  /// The profiles filed under `scopeGUID` ("_computerlevel" for the device); none when there are
  /// none or the listing failed, and in the second case why, in `*error`.
  std::function<std::optional<QBProfileSet>(std::string_view scopeGUID,
                                            std::optional<JXError>* error)>
      profiles;
  /// Sets (an empty value: removes) one key for `user` under `payloadUUID`; the agent's status.
  std::function<std::int32_t(std::string_view key, std::optional<std::string_view> value,
                             std::optional<std::string_view> user, std::string_view payloadUUID)>
      setPolicy;
};

/// The installed services, else the profile manager's listing and MIG_SetPasscodePolicy.
const PasscodePolicyServices& passcodePolicyServices();

}  // namespace qb::accounts
