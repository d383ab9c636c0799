// What the desktop-settings plug-ins share: whose settings a request is about, and the installed
// profiles that hold settings of one payload type, in the order the composition applies them.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/plugins/QBProfileDomainService.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DconfSettings.h"

namespace qb::desktop {

/// The device (no uid) or the profile's assigned user; `error` set when the user is unknown.
struct RequestScope {
  std::optional<uid_t> uid;
  std::string error;
};
RequestScope scopeOf(const QBProfile& profile);

/// The payloads of `type` in `profile`, as property lists.
std::vector<plist::Dictionary> payloadsOfType(const QBProfile& profile, std::string_view type);

/// The scope's installed profiles with payloads of `type`, oldest installation first, without
/// `profile`; with `includeProfile`, `profile` follows as the newest (the one being installed).
bool gatherShares(QBProfileDomainServiceConnectionHandler& handler, std::string_view type,
                  const QBProfile& profile, bool forDevice, bool includeProfile,
                  std::vector<ProfileShare>& shares, std::optional<JXError>* error);

/// "ConfigProfilePluginDomain" errors: -308 a payload that is not valid, -305 an installation
/// that failed, -318 a removal that failed.
JXError payloadNotValid(const std::string& description);
JXError installFailed(const std::string& description);
JXError removeFailed(const std::string& description);

/// The payload's display name, else its identifier, else `fallback`.
std::string payloadLabel(const qb::archive::ObjectDictionary* payload, std::string_view fallback);

/// The payload as a property list (empty when there is none).
plist::Dictionary plistOf(const qb::archive::ObjectDictionary* payload);

/// What validation answers: true for an empty `refusal`; else false with -308 "The <kind>
/// payload "<label>" <refusal>."
bool validated(const std::string& refusal, std::string_view kind, const std::string& label,
               std::optional<JXError>* error);

/// What an install or removal answers: true for an empty `failed`; else false, with the error a
/// host request left in `error`, or one that says "The <kind> payload "<label>" could not be
/// installed (removed): <failed>."
bool finish(const std::string& failed, bool removing, std::string_view kind,
            const std::string& label, std::optional<JXError>* error);

}  // namespace qb::desktop
