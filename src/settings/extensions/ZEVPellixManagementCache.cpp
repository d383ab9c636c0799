/*
 * Keeps the managed rules, the installed extensions and what is derived from both in one object
 * per process, and reports denials. Bus notifications raise two global counters; reloadIfNeeded
 * compares them with the cache's own copies, reloads what has changed and drops an extension list
 * that has grown too old. Callers therefore call reloadIfNeeded before they ask for a decision.
 * denyExtensionID then works on compiled_, which is built on demand from rules_ and the extension
 * list and dropped whenever either is replaced. The cache's state is guarded by lock_, which its
 * methods take again when they call one another.
 */
#include "settings/extensions/ZEVPellixManagementCache.h"

#include <quorbis/foundation/PreferenceFiles.h>
#include <quorbis/plugins/QBZEVTools.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <unistd.h>

#include <map>

#include "foundation/log/Log.h"
#include "platform/directory/UserDirectory.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/parental/ParentalControls.h"
#include "plugins/tools/ToolsInterface.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// Both start at 1, so a cache whose copies are 0, as after resetForTesting, sees a difference and
// loads at its next reloadIfNeeded.
std::atomic<std::uint32_t> gZEVPrefsChangeCount{1};
std::atomic<std::uint32_t> gPellixManagementChangeCount{1};

namespace {

// Used twice: as the age beyond which the extension list is dropped, and as the wait between
// attempts to reach the bus.
constexpr auto kPlugInListLifetime = std::chrono::milliseconds(3000);
constexpr std::string_view kManagementStatusChanged =
    "com.zorvane.ZEV._managementStatusChangedForDomains";

// Guards the set below. LogDeny takes it while the cache may already hold lock_, so code holding
// it must not call into the cache.
std::mutex gDeniedLock;
std::unordered_set<std::string>& deniedIdentifiers() {
  static auto* identifiers = new std::unordered_set<std::string>();
  return *identifiers;
}

// The bus connection the two notifications arrive on. The library runs no thread of its own, so
// what the bus delivered is handed over whenever the cache is about to look at its counters.
struct Listening {
  std::mutex lock;
  std::unique_ptr<qb::platform::notify::NotificationCenter> center;
  std::optional<qb::platform::Clock::time_point> lastAttempt;
};
Listening& listening() {
  static auto* state = new Listening();
  return *state;
}

std::string realUserHome() {
  // A failed lookup and an unknown user both end in "/".
  auto user = qb::platform::userDirectory().userWithUID(::getuid(), qb::platform::DirectoryScope::Search);
  return (user && *user) ? (*user)->homeDirectory : std::string("/");
}

}  // namespace

// Connects when there is no connection yet, then lets the bus deliver what is waiting. The
// observers touch nothing but atomic counters, so they need no cache lock, whichever thread makes
// the call.
void InitListenForZEVChanges() {
  Listening& state = listening();
  std::lock_guard guard(state.lock);
  if (!state.center) {
    // Without a bus there is nothing to hear; try again now and then rather than at every call.
    const auto now = qb::platform::ProcessContext::process().clock().now();
    // After an attempt at 0 ms that failed, a call at 2999 ms returns here and one at 3000 ms
    // tries again.
    if (state.lastAttempt && now - *state.lastAttempt < kPlugInListLifetime) return;
    state.lastAttempt = now;
    auto center = qb::platform::notify::NotificationCenter::openSystemBus();
    if (!center) return;
    auto prefs = (*center)->addObserver(kManagementStatusChanged, [](const auto&) {
      gZEVPrefsChangeCount.fetch_add(1, std::memory_order_seq_cst);
    });
    auto rules = (*center)->addObserver(
        ZEVPellixManagement::managementChangedNotificationName(),
        [](const auto&) { gPellixManagementChangeCount.fetch_add(1, std::memory_order_seq_cst); });
    // The connection is kept only with both observers in place. Keeping one with a single observer
    // would lose the other kind of change for good, because no new attempt is made once center is
    // set.
    if (!prefs || !rules) return;
    state.center = std::move(*center);
  }
  (void)state.center->process();
}

void LogDeny(std::string_view identifier) {
  std::lock_guard guard(gDeniedLock);
  // insert gives false for a name already in the set, which limits the error line to one per
  // identifier until the process ends or resetForTesting clears the set.
  if (!deniedIdentifiers().insert(std::string(identifier)).second) return;
  const std::string text(identifier);
  logMessage(LogLevel::Error, "Denying plugIn '%s' due to ZEV management", text.c_str());
}

// reloadIfNeeded calls this once per process; the stored MigratedBrindoPayloads flag tells later
// processes that it has been done.
void PerformBrindoMigrationIfNeeded() {
  const std::string home = realUserHome();
  std::optional<Dictionary> kestrin = ZEVExtensions::dictionaryWithPrefsFromDomain("com.zorvane.Kestrin", home);
  if (kestrin) {
    const Value* migrated = kestrin->find("MigratedBrindoPayloads");
    // Only a boolean true counts as done; a missing value, false or a value of another type lets
    // the migration go ahead.
    if (migrated != nullptr && migrated->asBoolean() != nullptr && *migrated->asBoolean()) return;
  }
  logMessage(LogLevel::Debug, "Performing Brindo migration");
  // Recorded before migrating, so that a migration that fails is not tried again at every start.
  Dictionary updated = kestrin.value_or(Dictionary());
  // The flag is added to a copy of what was read, so the other keys of the domain are written back
  // with it.
  updated.set("MigratedBrindoPayloads", true);
  ZEVExtensions::writePrefsInDomain(updated, "com.zorvane.Kestrin", home);
  std::optional<Dictionary> brindo =
      ZEVExtensions::dictionaryWithPrefsFromDomain("com.zorvane.BrindoHelper", home);
  if (!brindo || (!brindo->contains("BRDAllowedShareServices") &&
                  !brindo->contains("BRDDeniedShareServices"))) {
    logMessage(LogLevel::Debug, "No Brindo preferences exist");
    return;
  }
  const qb::tools::ToolsInterface& tools = qb::tools::LoadZEVToolsInterface();
  if (!tools.implements("migrateBrindoPayloadsReturningError:")) {
    logMessage(LogLevel::SystemError, "ZEVTools doesn't support migrateBrindoPayloadsReturningError:");
    return;
  }
  std::optional<JXError> error;
  if (!tools.migrateBrindoPayloadsReturningError(&error)) {
    const std::string text = error ? error->localizedDescription() : std::string("unknown error");
    logMessage(LogLevel::SystemError, "Unable to migrate Brindo payloads: %s", text.c_str());
  }
}

// The first record with the identifier decides, even without a point, as in ExtensionPointIndex.
// Unlike pointOf, this returns an empty point as an empty string and not as none.
std::optional<std::string> GetExtensionPointForExtensionID(const RBPlugIns& plugIns,
                                                           std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  for (const auto& plugIn : plugIns) {
    if (plugIn.identifier != identifier) continue;
    const std::string* point = plugIn.attributes.getString(qb::platform::kExtensionPointAttribute);
    if (point == nullptr) return std::nullopt;
    return *point;
  }
  return std::nullopt;
}

ZEVPellixManagementCache& ZEVPellixManagementCache::sharedObject() {
  // Made once and not freed, so references to it stay valid during exit. The first attempt to
  // listen is made before any caller gets the object.
  static ZEVPellixManagementCache* cache = [] {
    auto* made = new ZEVPellixManagementCache();
    InitListenForZEVChanges();
    return made;
  }();
  return *cache;
}

// Brings the cache in line with the counters and the clock. The reload methods called below lock
// lock_ again on the same thread, so it has to be a recursive mutex.
void ZEVPellixManagementCache::reloadIfNeeded() {
  std::lock_guard guard(lock_);
  static std::once_flag migration;
  // Runs before the first load of the rules below; other threads wait for it, as lock_ is held.
  std::call_once(migration, PerformBrindoMigrationIfNeeded);
  // Has to come before the comparisons: waiting notifications raise the counters only when this
  // call processes the bus.
  InitListenForZEVChanges();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The copy is stored through a signed cast, so it is cast back to compare: a count of 4294967295
  // is kept as -1 and becomes 4294967295 again.
  if (static_cast<std::uint32_t>(ourHalvardChangeCount_) != gZEVPrefsChangeCount.load()) {
    reloadHalvard();
  }
  const auto now = qb::platform::ProcessContext::process().clock().now();
  // A list dated 0 ms is kept at 3000 ms and dropped at 3001 ms. The compiled rules and the names
  // are derived from it and go with it. Nothing is fetched here; the next allRBPlugIns does that
  // and sets a new date.
  if (!lastRBPlugInQueryDate_ || now - *lastRBPlugInQueryDate_ > kPlugInListLifetime) {
    allRBPlugIns_.reset();
    compiled_.reset();
    localizedNamesByExtensionID_.clear();
  }
  if (static_cast<std::uint32_t>(ourPellixPayloadChangeCount_) !=
      gPellixManagementChangeCount.load()) {
    rules_.reset();
    compiled_.reset();
    reloadPellixSettings();
  }
}

void ZEVPellixManagementCache::reloadHalvard() {
  std::lock_guard guard(lock_);
  logMessage(LogLevel::Debug, "PellixMgmt: Reloading Halvard prefs");
  // Copied before the restrictions are read: a notification counted during the read leaves this
  // copy behind, and the next reloadIfNeeded reads again. Copied afterwards, that change would be
  // missed.
  ourHalvardChangeCount_ = static_cast<std::int32_t>(gZEVPrefsChangeCount.load());
  const qb::platform::ParentalControls& controls = qb::platform::parentalControls();
  static std::once_flag absent;
  if (!controls.available()) {
    std::call_once(absent, [] {
      logMessage(LogLevel::Debug,
                 "PellixMgmt: no parental-controls service; no app-launch restrictions");
    });
  }
  haveAppLaunchRestrictions_ = controls.hasAppLaunchRestrictions(::getuid());
}

void ZEVPellixManagementCache::reloadPellixSettings() {
  std::lock_guard guard(lock_);
  const uid_t uid = ::getuid();
  logMessage(LogLevel::Debug, "PellixMgmt: Reloading Pellix settings for uid %u",
             static_cast<unsigned>(uid));
  // Taken before the settings are read, for the same reason as in reloadHalvard.
  ourPellixPayloadChangeCount_ = static_cast<std::int32_t>(gPellixManagementChangeCount.load());
  Array rules;
  const std::string_view domain = ZEVPellixManagement::settingsDomain();
  // The device's rules are placed first, so they are tried first and named when both sources deny.
  for (const auto& settings :
       {QB_ReadSecureSettingsForDevice(domain), QB_ReadSecureSettingsForUser(uid, domain)}) {
    if (!settings) continue;
    if (const Array* found = settings->getArray("HXExtensionRules")) {
      rules.insert(rules.end(), found->begin(), found->end());
    }
  }
  // Set even when neither source had rules: an empty array means they were read and none found,
  // while no value means they have not been read.
  rules_ = std::move(rules);
  compiled_.reset();
}

// Hands out a shared, constant snapshot. A caller holding the pointer can go on reading after
// lock_ is released, even if the cache has since dropped the list or taken another.
std::shared_ptr<const RBPlugIns> ZEVPellixManagementCache::allRBPlugIns() {
  std::lock_guard guard(lock_);
  if (!allRBPlugIns_) {
    logMessage(LogLevel::Debug, "PellixMgmt: Reloading RB plugIns");
    qb::platform::ExtensionListing listing =
        qb::platform::extensionRegistry().installedExtensions(::getuid());
    // A descriptor with a problem is logged and does not stop the rest of the listing from being
    // used.
    for (const std::string& problem : listing.problems) {
      logMessage(LogLevel::Failure, "PellixMgmt: ignoring extension descriptor %s", problem.c_str());
    }
    allRBPlugIns_ = std::make_shared<const RBPlugIns>(std::move(listing.extensions));
    // Dated once the listing is complete, so a slow listing does not use up part of its own
    // lifetime.
    lastRBPlugInQueryDate_ = qb::platform::ProcessContext::process().clock().now();
    compiled_.reset();
  }
  return allRBPlugIns_;
}

// Leaves the query date as it was, so the next reloadIfNeeded drops the given list if no date is
// set or the date is more than 3000 ms old.
void ZEVPellixManagementCache::setAllRBPlugIns(std::shared_ptr<const RBPlugIns> plugIns) {
  std::lock_guard guard(lock_);
  allRBPlugIns_ = std::move(plugIns);
  compiled_.reset();
}

// Prefers the first record whose firstRegisteredIdentifier is set and differs from its identifier;
// failing that, the last match is taken. With three records of one identifier, first registered as
// nothing, as itself and as another name, the third is returned; without that third one, the
// second.
std::optional<qb::platform::InstalledExtension> ZEVPellixManagementCache::findRBPlugInByExtensionID(
    std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  std::shared_ptr<const RBPlugIns> plugIns = allRBPlugIns();
  const qb::platform::InstalledExtension* last = nullptr;
  for (const auto& plugIn : *plugIns) {
    if (plugIn.identifier != identifier) continue;
    if (plugIn.firstRegisteredIdentifier && *plugIn.firstRegisteredIdentifier != plugIn.identifier) {
      return plugIn;
    }
    last = &plugIn;
  }
  if (last == nullptr) return std::nullopt;
  return *last;
}

std::optional<std::string> ZEVPellixManagementCache::extensionPointForExtensionIdentifier(
    std::string_view identifier) {
  // The temporary pointer lives until the end of the statement, long enough for the point to be
  // copied out of the list.
  return GetExtensionPointForExtensionID(*allRBPlugIns(), identifier);
}

std::optional<std::string> ZEVPellixManagementCache::localizedNameForExtensionID(
    std::string_view identifier) {
  std::lock_guard guard(lock_);
  if (identifier.empty()) return std::nullopt;
  if (const std::string* cached = localizedNamesByExtensionID_.getString(identifier)) return *cached;
  std::optional<qb::platform::InstalledExtension> found = findRBPlugInByExtensionID(identifier);
  std::string name = found ? found->displayName : std::string();
  // An extension that was not found is stored with an empty name, so asking again does not search
  // the list until reloadIfNeeded clears the names.
  localizedNamesByExtensionID_.set(identifier, name);
  return name;
}

Array ZEVPellixManagementCache::explicitDeniedExtensionPointsForRule(const Dictionary& rule) const {
  return qb::settings::explicitDeniedExtensionPoints(rule, ZEVPellixManagement::publicExtensionPoints());
}

std::optional<std::unordered_set<std::string>>
ZEVPellixManagementCache::implicitDeniedExtensionPointsForRule(const Dictionary& rule) {
  // Indexes the whole extension list at each call, whereas compiled() builds the index once and
  // keeps the result.
  return qb::settings::implicitDeniedExtensionPoints(rule,
                                                     qb::settings::ExtensionPointIndex(*allRBPlugIns()));
}

namespace {

// Logs the denial as the rule that made it and reports the identifier once.
void logDenial(std::string_view identifier, std::string_view point, const Dictionary& rule,
               qb::settings::DenialKind kind) {
  const std::string id(identifier), pointText(point);
  const std::string* uuid = rule.getString("PayloadUUID");
  // A %s needs a valid pointer, so a rule without a payload UUID is logged with an empty one.
  const char* uuidText = uuid ? uuid->c_str() : "";
  switch (kind) {
    case qb::settings::DenialKind::DeniedList:
      logMessage(LogLevel::Debug, "Denying plugIn '%s' because it is on the denied list of payload: %s",
                 id.c_str(), uuidText);
      break;
    case qb::settings::DenialKind::ExplicitPoint:
      logMessage(LogLevel::Debug,
                 "Denying plugIn '%s' because the extension point '%s' is explicitly denied by "
                 "payload: %s",
                 id.c_str(), pointText.c_str(), uuidText);
      break;
    case qb::settings::DenialKind::ImplicitPoint:
      logMessage(LogLevel::Debug,
                 "Denying plugIn '%s' because the extension point '%s' is implicitly denied by "
                 "payload: %s",
                 id.c_str(), pointText.c_str(), uuidText);
      break;
  }
  // The debug lines above are written at each denial, the error line from here only at the
  // identifier's first.
  LogDeny(identifier);
}

}  // namespace

bool ZEVPellixManagementCache::denyExtensionID(std::string_view identifier,
                                               std::string_view extensionPoint,
                                               const Dictionary& rule) {
  // Judges by the given rule alone, whatever rules_ holds, and compiles it anew at each call. The
  // single rule has index 0, so it can go to the log directly, without a lookup.
  const qb::settings::CompiledRules one(Array{Value(rule)},
                                        qb::settings::ExtensionPointIndex(*allRBPlugIns()),
                                        ZEVPellixManagement::publicExtensionPoints());
  const std::optional<qb::settings::Denial> denial = one.deny(identifier, extensionPoint);
  if (!denial) return false;
  logDenial(identifier, extensionPoint, rule, denial->kind);
  return true;
}

const qb::settings::CompiledRules& ZEVPellixManagementCache::compiled() {
  // Must come before the test of compiled_, because fetching a new list resets it. The reference
  // returned points into compiled_, so a caller has to hold lock_ for as long as it uses it.
  std::shared_ptr<const RBPlugIns> plugIns = allRBPlugIns();
  if (!compiled_) {
    // Rules that have not been read compile to an empty set of rules, which denies nothing.
    compiled_.emplace(rules_.value_or(Array()), qb::settings::ExtensionPointIndex(*plugIns),
                      ZEVPellixManagement::publicExtensionPoints());
  }
  return *compiled_;
}

bool ZEVPellixManagementCache::denyExtensionID(std::string_view identifier,
                                               std::string_view extensionPoint) {
  // Held until the denial is logged, because both rules and the rule passed to logDenial live
  // inside compiled_, which another thread could otherwise reset.
  std::lock_guard guard(lock_);
  const qb::settings::CompiledRules& rules = compiled();
  const std::optional<qb::settings::Denial> denial = rules.deny(identifier, extensionPoint);
  if (!denial) return false;
  logDenial(identifier, extensionPoint, rules.rule(denial->rule), denial->kind);
  return true;
}

Dictionary ZEVPellixManagementCache::debugEffectiveSettings() {
  std::lock_guard guard(lock_);
  Dictionary settings;
  settings.set("UID", Value(static_cast<unsigned long>(::getuid())));
  settings.set("HaveALR", haveAppLaunchRestrictions_ ? 1 : 0);
  // A default Value here means the rules have not been read; an empty array means there are none.
  settings.set("Rules", rules_ ? Value(*rules_) : Value());
  std::map<std::string, std::string> pointOf;
  Dictionary byPoint;
  // The list outlasts the temporary pointer because allRBPlugIns_ holds it too, and lock_ keeps
  // other threads from replacing it during the loop.
  for (const auto& plugIn : *allRBPlugIns()) {
    if (pointOf.contains(plugIn.identifier)) continue;
    const std::string* point = plugIn.attributes.getString(qb::platform::kExtensionPointAttribute);
    // Recorded even without a point, so that the first record decides here too: if X comes first
    // without a point and again with point P, X is not listed under P.
    pointOf.emplace(plugIn.identifier, point ? *point : std::string());
    if (point == nullptr || point->empty()) continue;
    Value* list = byPoint.find(*point);
    // set returns the stored value, so the identifier below is added to the array inside byPoint
    // and not to a copy.
    if (list == nullptr) list = &byPoint.set(*point, Array());
    list->asArray()->emplace_back(plugIn.identifier);
  }
  settings.set(".RBPlugInsByExtensionPoint", std::move(byPoint));
  Array publicPoints;
  for (const std::string& point : ZEVPellixManagement::publicExtensionPoints()) {
    publicPoints.emplace_back(point);
  }
  settings.set(".PublicExtensionPoints", std::move(publicPoints));
  return settings;
}

// Returns a copy, which later reloads do not change; no value means the rules have not been read.
std::optional<Array> ZEVPellixManagementCache::rules() const {
  std::lock_guard guard(lock_);
  return rules_;
}

std::optional<qb::platform::Clock::time_point> ZEVPellixManagementCache::lastRBPlugInQueryDate()
    const {
  std::lock_guard guard(lock_);
  return lastRBPlugInQueryDate_;
}

Dictionary ZEVPellixManagementCache::localizedNamesByExtensionID() const {
  std::lock_guard guard(lock_);
  return localizedNamesByExtensionID_;
}

bool ZEVPellixManagementCache::haveAppLaunchRestrictions() const {
  std::lock_guard guard(lock_);
  return haveAppLaunchRestrictions_;
}

// Returns the cache to its unloaded state. The global counters stay as they are; having started at
// 1, they differ from the zeros set here, so the next reloadIfNeeded loads both parts again. The
// migration is not repeated, because its once_flag cannot be reset.
void ZEVPellixManagementCache::resetForTesting() {
  std::lock_guard guard(lock_);
  haveAppLaunchRestrictions_ = false;
  ourPellixPayloadChangeCount_ = 0;
  ourHalvardChangeCount_ = 0;
  allRBPlugIns_.reset();
  rules_.reset();
  lastRBPlugInQueryDate_.reset();
  localizedNamesByExtensionID_.clear();
  compiled_.reset();
  // This lock and the listening lock are taken after lock_, the same order as in logDenial's
  // callers and reloadIfNeeded; the reverse order could deadlock with them.
  std::lock_guard denied(gDeniedLock);
  deniedIdentifiers().clear();
  Listening& state = listening();
  std::lock_guard listen(state.lock);
  state.center.reset();
  state.lastAttempt.reset();
}
