/// \file Reading and writing preference domains as property-list files, and writing a dictionary
/// to a file in a chosen form.
///
/// Paths: a domain's file is "<home>/Library/Preferences/<domain>.plist" (by host:
/// "<home>/Library/Preferences/ByHost/<domain>.<extension>.plist"); managed preferences live in
/// "/Library/Managed Preferences/<domain>.plist" and, per user,
/// "/Library/Managed Preferences/<user name>/<domain>.plist". Every absolute path here, home paths
/// given by callers included, is resolved under the file-system root; a relative one is used as it
/// is. A domain, a user name and a by-host extension are names, not paths: one that is empty,
/// contains "/" or NUL, or (for a user name) is "." or "..", is refused (null or false) instead of
/// letting it lead the path elsewhere.
///
/// Files are written in XML form, atomically: readers see the old dictionary or the new one. All
/// operations are synchronous and report failure only by their result, except where one says it
/// logs.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/PlistValue.h>

#include <optional>
#include <string_view>

namespace ZEVExtensions {

/// The dictionary of `domain` in the home folder `homePath` ("/" when not given), or nullopt when
/// the file is missing, unreadable, not a property list or not a dictionary. Any property-list form
/// is read.
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithPrefsFromDomain(
    std::string_view domain);
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithPrefsFromDomain(
    std::string_view domain, std::string_view homePath);
/// The by-host file of `domain` for the host named by `ethernetAddressPathExtension`.
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithPrefsFromDomain(
    std::string_view domain, std::string_view homePath,
    std::string_view ethernetAddressPathExtension);

/// The managed preferences of `domain` for the device, or for the user named `userName`.
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithManagedPrefsFromDomain(
    std::string_view domain);
QB_EXPORT std::optional<qb::plist::Dictionary> dictionaryWithManagedPrefsFromDomain(
    std::string_view domain, std::string_view userName);

/// Writes `dictionary` as the file of `domain` in "<homePath>/Library/Preferences" ("/" when not
/// given); the folder must exist. On failure logs, at error level, "ZEVD.writePrefsInDomain
/// _VXPreferencesWriteDomainDictionaryToPath(path="<folder>",  domain="<domain>") = FAIL! ..." with
/// the folder as resolved under the root.
QB_EXPORT bool writePrefsInDomain(const qb::plist::Dictionary& dictionary, std::string_view domain);
QB_EXPORT bool writePrefsInDomain(const qb::plist::Dictionary& dictionary, std::string_view domain,
                                  std::string_view homePath);
/// The by-host variant, in "<homePath>/Library/Preferences/ByHost"; it logs nothing.
QB_EXPORT bool writePrefsInDomain(const qb::plist::Dictionary& dictionary, std::string_view domain,
                                  std::string_view homePath,
                                  std::string_view ethernetAddressPathExtension);

/// Writes `dictionary` as the managed preferences of `domain` for the device. When the first
/// attempt fails, creates "/Library/Managed Preferences" (not its parents) owned by root:wheel
/// (0:0) with mode 0755 and tries once more; the result is that of the second attempt.
QB_EXPORT bool writeManagedPrefsInDomain(const qb::plist::Dictionary& dictionary,
                                         std::string_view domain);
/// The same for the user named `userName`, creating "/Library/Managed Preferences/<userName>" with
/// its missing parents, each root:wheel 0755.
QB_EXPORT bool writeManagedPrefsInDomain(const qb::plist::Dictionary& dictionary,
                                         std::string_view domain, std::string_view userName);

enum class Atomically : bool { No, Yes };

/// Serializes `dictionary` in `format` and writes it to `path`; true when both succeeded. With
/// `Atomically::Yes` the bytes go to a temporary file in the same folder that is flushed to disk
/// and renamed over `path`: a failure at any step leaves the old file as it was. A serializer
/// error is logged at failure level as "[HXDictionary -writeToFile]:
/// [HXPropertyListSerialization dataFromPropertyList:]: returned "<reason>"", an exception as
/// "... raised exception "<name>" because "<reason>""; a failed write is not logged.
QB_EXPORT bool writeToFile(const qb::plist::Dictionary& dictionary, std::string_view path,
                           qb::plist::Format format, Atomically atomically);

}  // namespace ZEVExtensions
