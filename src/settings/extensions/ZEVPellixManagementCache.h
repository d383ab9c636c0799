// The process-wide cache behind the extension policy: the rules (device first, then the real
// user's), the installed extensions, their display names and the parental-controls answer, each
// reloaded on its own signal. One re-entrant lock guards it; its operations call one another
// while holding it.
#pragma once

#include <quorbis/foundation/PlistValue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/ProcessContext.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "settings/extensions/ExtensionRules.h"

/// Moved by "com.zorvane.ZEV._managementStatusChangedForDomains" and by the management
/// notification; both start at 1 so that the cache's first check loads everything.
extern std::atomic<std::uint32_t> gZEVPrefsChangeCount;
extern std::atomic<std::uint32_t> gPellixManagementChangeCount;

using RBPlugIns = std::vector<qb::platform::InstalledExtension>;

class ZEVPellixManagementCache {
 public:
  static ZEVPellixManagementCache& sharedObject();

  void reloadIfNeeded();
  void reloadHalvard();
  void reloadPellixSettings();

  /// The installed extensions, fetched when there are none.
  std::shared_ptr<const RBPlugIns> allRBPlugIns();
  void setAllRBPlugIns(std::shared_ptr<const RBPlugIns> plugIns);
  std::optional<qb::platform::InstalledExtension> findRBPlugInByExtensionID(
      std::string_view identifier);
  std::optional<std::string> extensionPointForExtensionIdentifier(std::string_view identifier);
  std::optional<std::string> localizedNameForExtensionID(std::string_view identifier);

  qb::plist::Array explicitDeniedExtensionPointsForRule(const qb::plist::Dictionary& rule) const;
  std::optional<std::unordered_set<std::string>> implicitDeniedExtensionPointsForRule(
      const qb::plist::Dictionary& rule);
  bool denyExtensionID(std::string_view identifier, std::string_view extensionPoint,
                       const qb::plist::Dictionary& rule);
  bool denyExtensionID(std::string_view identifier, std::string_view extensionPoint);

  qb::plist::Dictionary debugEffectiveSettings();

  std::optional<qb::plist::Array> rules() const;
  std::optional<qb::platform::Clock::time_point> lastRBPlugInQueryDate() const;
  qb::plist::Dictionary localizedNamesByExtensionID() const;
  bool haveAppLaunchRestrictions() const;

  /// Puts the cache back to how a new process finds it (tests only).
  void resetForTesting();

 private:
  ZEVPellixManagementCache() = default;
  // The rules compiled against the current extension list; rebuilt when either changes.
  const qb::settings::CompiledRules& compiled();

  mutable std::recursive_mutex lock_;
  bool haveAppLaunchRestrictions_ = false;
  std::int32_t ourPellixPayloadChangeCount_ = 0;
  std::int32_t ourHalvardChangeCount_ = 0;
  std::shared_ptr<const RBPlugIns> allRBPlugIns_;
  std::optional<qb::plist::Array> rules_;
  std::optional<qb::platform::Clock::time_point> lastRBPlugInQueryDate_;
  qb::plist::Dictionary localizedNamesByExtensionID_;
  std::optional<qb::settings::CompiledRules> compiled_;
};

/// The extension point of the first record with `identifier`; none for an empty identifier.
std::optional<std::string> GetExtensionPointForExtensionID(const RBPlugIns& plugIns,
                                                           std::string_view identifier);
/// Logs the first denial of `identifier` in this process.
void LogDeny(std::string_view identifier);
/// Old share-service identifiers to extension identifiers.
qb::plist::Array MapBrindoToPellix(const qb::plist::Array& identifiers);
/// Starts observing the two notifications (once the system bus can be reached) and hands over
/// what has arrived since the last call.
void InitListenForZEVChanges();
void PerformBrindoMigrationIfNeeded();
