/// \file Secure settings: managed settings kept out of the ordinary preference store, in files
/// that only the management agent writes, one property-list dictionary per settings domain:
///
///     device   /var/db/Quorbis/Settings/<domain>.plist
///     user     /var/db/Quorbis/Settings/User_Settings/<user GUID>/<domain>.plist
///     legacy   /var/db/Quorbis/Settings/<short name>/<domain>.plist
///
/// A "/" in a domain, GUID or short name becomes "_", so each is one path component; a name that
/// is still no plain file name ("", ".", "..", a NUL) has no settings. A user's GUID comes from the
/// directory service. The legacy folder is read only while the user's folder does not exist and
/// the tools interface could not move the one to the other.
///
/// Plug-ins write these through their host (`hostWriteSecureSettings`); this is the reading side.
/// Paths are the system's ("/var/db/..."), not yet resolved under the file-system root; the
/// readers resolve them. A file that is missing reads as no settings; one that does not decode,
/// is reached through a link, or could have been changed by someone other than the super-user
/// reads as no settings too, and is logged. Nothing here keeps state between calls.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QB_EXPORT QBZEVTools {
 public:
  /// "/var/db/Quorbis/Settings/".
  static std::string secureSettingsFolderForDevice();
  /// The user's folder, named by the GUID of the user record of `uid`; none (logged) when the
  /// directory cannot be asked or has no such user.
  static std::optional<std::string> secureSettingsFolderForUIDNew(std::uint32_t uid);
  /// The legacy folder, named by the short name of `uid`; none when the user database has none.
  static std::optional<std::string> secureSettingsFolderForUIDLegacy(std::uint32_t uid);
  /// The folder to read for `uid`: the user's folder when it exists or there is no legacy folder;
  /// else the legacy folder is first moved to the user's folder through the tools interface, and
  /// the user's folder is the answer when that worked, the legacy folder when it did not.
  static std::optional<std::string> secureSettingsFolderForUID(std::uint32_t uid);
  /// The device's file of `domain`; none for an empty domain.
  static std::optional<std::string> secureSettingsPathForDeviceDomain(std::string_view domain);
  /// The user's file of `domain` (in the folder `secureSettingsFolderForUID:` picks).
  static std::optional<std::string> secureSettingsPathForUID(std::uint32_t uid,
                                                             std::string_view domain);
  /// `component` with every "/" replaced by "_".
  static std::string secureSettingsCleanPathComponent(std::string_view component);
  /// The settings of `domain` for the device, or none.
  static std::optional<qb::plist::Dictionary> secureSettingsForDeviceDomain(
      std::string_view domain);
  /// The settings of `domain` for the user `uid`, or none.
  static std::optional<qb::plist::Dictionary> secureSettingsForUID(std::uint32_t uid,
                                                                   std::string_view domain);
};

/// `QBZEVTools::secureSettingsForDeviceDomain`.
QB_EXPORT std::optional<qb::plist::Dictionary> QB_ReadSecureSettingsForDevice(
    std::string_view domain);
/// `QBZEVTools::secureSettingsForUID`.
QB_EXPORT std::optional<qb::plist::Dictionary> QB_ReadSecureSettingsForUser(
    std::uint32_t uid, std::string_view domain);
