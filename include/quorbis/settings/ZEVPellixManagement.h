/// \file Whether a process may use an app extension, from the managed extension rules.
///
/// Rules come from the secure settings of the domain "com.zorvane.managed.Pellix", the device's
/// first and then the real user's: {"HXExtensionRules": [rule...]}. A rule holds the "PayloadType"
/// and "PayloadUUID" it came from and any of "AllowedExtensions" (never denied by this rule; the
/// extension points of these extensions are denied to every other extension),
/// "DeniedExtensions" (always denied) and "DeniedExtensionPoints" ("AllPublicExtensionPoints"
/// stands for `publicExtensionPoints()`). Any rule's denial wins. A user with app-launch
/// restrictions of the parental-controls service is also refused the extensions whose program
/// the service will not launch.
///
/// The rules, the installed extensions and the parental-controls answer are kept in one
/// process-wide cache: the rules reload when the management notification
/// `managementChangedNotificationName()` arrives on the system bus, the parental-controls answer
/// on "com.zorvane.ZEV._managementStatusChangedForDomains", the list of installed extensions
/// after 3 seconds. Every operation is safe from any thread.
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/PlistValue.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QB_EXPORT ZEVPellixManagement {
 public:
  /// True when the process may use the extension `plugIn`: {"identifier", "overriding" (replaces
  /// the identifier when non-empty), "info": {"HXExtensionPointIdentifier"}, "path" (the
  /// extension's location)}. `pid` and `flags` do not enter the decision. An extension whose
  /// identity cannot be told is allowed (and logged). Every denial is logged once per identifier.
  static bool allowUseOfPlugIn(const qb::plist::Dictionary& plugIn, pid_t pid,
                               std::uint64_t flags);
  /// {"UID", "HaveALR", "Rules", ".RBPlugInsByExtensionPoint", ".PublicExtensionPoints"}, after
  /// the cache is brought up to date.
  static qb::plist::Dictionary getEffectiveSettings();
  /// The 19 public extension points.
  static const std::vector<std::string>& publicExtensionPoints();
  /// The display name of an installed extension; "" when it has none or is not installed; none
  /// for an empty identifier.
  static std::optional<std::string> localizedNameForExtensionID(std::string_view identifier);
  static std::string_view settingsDomain();
  static std::string_view managementChangedNotificationName();
  static qb::plist::Array settingsKeys();
  /// The settings document for `payloads` (extension and sharing-service payloads; others are
  /// logged and left out): {"HXExtensionRules": rules}, or {"HXExtensionRules": null} when no
  /// payload made a rule.
  static qb::plist::Dictionary buildSettingsFromPayloads(const qb::plist::Array& payloads);

  /// The decision for the installed extension `identifier` and the user `uid`, made afresh from
  /// the settings on disk (not from the cache, so any user can be asked about):
  /// {"Allowed": bool, "Identifier", "ExtensionPoint" (when known), "Reason": text, and, for a
  /// denial by a rule, "PayloadUUID" and "PayloadType" of that rule}. For administrators' tools.
  static qb::plist::Dictionary checkUseOfPlugIn(std::string_view identifier, uid_t uid);

  /// Posts `managementChangedNotificationName()` on the system bus, so that running processes
  /// reload their rules: for whoever has just written new extension settings. False when the bus
  /// cannot be reached.
  static bool announceManagementChange();
};
