// What quorbis-profiles says about the managed desktop settings: the dconf and browser-policy
// payloads of a document (for show), and the databases and policy files in force under the root
// (for status).
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <string>
#include <vector>

namespace qb::profiles {

/// Lines describing a dconf or browser-policy payload ("/org/x/key = uint32 1 (locked)",
/// "Firefox policies: Homepage, ..."); empty for other payloads. Texts are made printable.
std::vector<std::string> describeDesktopPayload(const plist::Dictionary& payload);

/// The files under the file-system root that put managed desktop settings in force: the compiled
/// dconf databases of the device and of users, and the browsers' policy files of ours, as paths
/// from the root ("/etc/dconf/db/quorbis").
std::vector<std::string> desktopSettingsInForce();

}  // namespace qb::profiles
