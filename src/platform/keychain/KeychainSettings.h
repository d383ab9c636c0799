// The keychain settings file, "/etc/quorbis/keychain.plist" under the file-system root: the
// members of application groups and the programs the access lists name. It is the super-user's:
// a file another user could change (not root-owned, or writable by group or others) is ignored,
// since it would let that user put any program on every access list.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string>

namespace qb::platform::keychain {

std::string keychainSettingsPath();
/// The settings dictionary, or none when there is no usable file.
std::optional<plist::Dictionary> keychainSettings();

}  // namespace qb::platform::keychain
