// Every absolute path the system names ("/var/db/Quorbis", "/Library/Managed Preferences"...) is
// resolved under one file-system root, so that tests and sandboxes never touch the real machine.
#pragma once

#include <string>
#include <string_view>

namespace qb::platform {

/// The root in use (the process context's): set by `setFileSystemRoot`, else the environment's
/// QUORBIS_ROOT, else "/". Never ends with a slash unless it is "/". A copy, so that another
/// thread may set the root meanwhile.
std::string fileSystemRoot();

/// Replaces the root for the rest of the process (the `--root` option of the programs).
void setFileSystemRoot(std::string_view root);

/// `absolutePath` under the root ("/etc/x" under "/tmp/r" is "/tmp/r/etc/x"). A relative path is
/// returned unchanged.
std::string underRoot(std::string_view absolutePath);

}  // namespace qb::platform
