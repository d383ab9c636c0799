// Managed desktop settings through dconf: the payload's checks, the keyfiles the installed
// profiles compose to, and writing and compiling them into the system's dconf databases.
//
// The payload ("org.quorbis.dconf"):
//   "Settings":  dictionary of dconf key paths ("/org/gnome/desktop/session/idle-delay") to values
//                in GVariant text form ("uint32 300"; where a GSettings schema is installed for
//                the key, "300" is read with the schema's type)
//   "Locks":     optional array of key paths that users may not change
//   "Mandatory": optional boolean; true locks every key of "Settings" as well
//
// Device settings compile into the database "quorbis" (keyfiles in etc/dconf/db/quorbis.d, one
// per installed profile, locks in its locks/), named by the default dconf profile. A user's
// compile into "quorbis-user-<uid>", named by the profile "quorbis-user-<uid>" that lists it
// above the device database; the PAM session module selects that profile for the user's sessions.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop {

inline constexpr std::string_view kDconfPayloadType = "org.quorbis.dconf";
inline constexpr std::string_view kDconfDeviceDatabase = "quorbis";
inline constexpr std::string_view kDconfUserDatabasePrefix = "quorbis-user-";

/// One key of a checked payload: its value in canonical GVariant text (one line, typed).
struct DconfKey {
  std::string path;  ///< "/org/gnome/desktop/session/idle-delay"
  std::string value;
  bool locked = false;
};

/// The keys of a payload, checked: key paths of the allowed form, values that parse as GVariant
/// text of the type an installed schema gives the key. The error names the offending key.
struct DconfCheck {
  std::vector<DconfKey> keys;
  std::vector<std::string> lockOnly;  ///< locked keys the payload gives no value
  std::string error;                  ///< empty when the payload is sound
};
DconfCheck checkDconfPayload(const plist::Dictionary& payload);

/// True for "/seg/.../key": at least two components of letters, digits, "-", "_" and ".".
bool isDconfKeyPath(std::string_view path);

/// An installed profile's share: its identifier and its payloads of the dconf type.
struct ProfileShare {
  std::string identifier;
  std::vector<plist::Dictionary> payloads;
};

/// One keyfile of the database and its locks file (same name; empty when nothing is locked).
struct DconfKeyfile {
  std::string name;
  std::string keyfile;
  std::string locks;
};

/// The keyfiles `profiles` (oldest installation first) compose to: one per profile with settings,
/// named so that dconf reads them in installation order and the later profile wins a key; within
/// one profile the later payload wins. Locks add up. Payloads that fail their check are left out.
std::vector<DconfKeyfile> composeDconfKeyfiles(const std::vector<ProfileShare>& profiles);

/// Where the settings go: the device, or the user `uid`.
struct DconfScope {
  std::optional<uid_t> uid;
  std::string database() const;
};

/// Writes the keyfiles of `scope` under the file-system root and compiles its database, then
/// names it in the dconf profiles; with no keyfiles, takes the database and what it added to the
/// profiles away. On a compile failure nothing changes: the previous database stays in force. The
/// error describes what failed; empty on success.
std::string applyDconfSettings(const DconfScope& scope, const std::vector<DconfKeyfile>& keyfiles);

}  // namespace qb::desktop
