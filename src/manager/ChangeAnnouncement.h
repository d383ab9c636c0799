// Announcing a change of the installed profiles to every session.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string_view>

namespace qb::manager {

/// Posts `name` with `userInfo` on the system bus, flushed before the call returns so that every
/// session sees it even when the caller exits right after. A bus that cannot be reached, or a post
/// that fails, is logged; the change itself stands, so nothing is returned.
void postDistributedNotification(std::string_view name, const plist::Dictionary& userInfo);

/// "QBInstalledProfilesDidChangeNotification" with the change notification user info.
void postInstalledProfilesDidChange(const plist::Dictionary& userInfo);

}  // namespace qb::manager
