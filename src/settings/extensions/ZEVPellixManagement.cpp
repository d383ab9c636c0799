/*
 * Decides whether an extension may be used, and translates configuration payloads into the rules
 * behind that decision. buildSettingsFromPayloads turns payloads of two types into one
 * HXExtensionRules list. allowUseOfPlugIn brings the shared ZEVPellixManagementCache up to date,
 * asks it about the rules and then consults the parental controls. checkUseOfPlugIn decides for a
 * given uid and adds a reason, reading settings and extensions afresh instead of using the cache.
 * announceManagementChange posts the notification after which listening caches read their rules
 * again.
 */
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/plugins/QBZEVTools.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <unistd.h>

#include <map>

#include "foundation/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/parental/ParentalControls.h"
#include "settings/extensions/ZEVPellixManagementCache.h"

using qb::LogLevel;
using qb::logMessage;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

namespace {

// A missing and an empty string both give null, so callers need one test. The pointer refers into
// the dictionary and is good only while that stays alive and unchanged.
const std::string* nonEmptyString(const Dictionary& d, std::string_view key) {
  const std::string* text = d.getString(key);
  return (text != nullptr && !text->empty()) ? text : nullptr;
}

std::string describe(const Dictionary& d) {
  auto xml = qb::plist::writeXml(Value(d));
  return xml ? std::string(xml->begin(), xml->end()) : std::string("<unprintable>");
}

// The old share-service identifiers and the extensions that took their place.
const std::map<std::string, std::vector<std::string>, std::less<>>& brindoTable() {
  // Allocated once and not freed, so it remains usable while other statics are destroyed at exit.
  // Initialization of a local static is also thread-safe.
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"com.zorvane.share.Mail", {"com.zorvane.share.Mail.compose"}},
      {"com.zorvane.share.Messages", {"com.zorvane.share.Messages.send"}},
      {"com.zorvane.share.AirTransfer", {"com.zorvane.share.AirTransfer.nearby"}},
      {"com.zorvane.share.Notes", {"com.zorvane.share.Notes.add"}},
      {"com.zorvane.share.Reminders", {"com.zorvane.share.Reminders.add"}},
      {"com.zorvane.share.Photos", {"com.zorvane.share.Photos.album", "com.zorvane.share.Photos.stream"}},
      {"com.zorvane.share.Reading", {"com.zorvane.share.Reading.list"}},
      {"com.zorvane.share.Social",
       {"com.zorvane.share.Social.post", "com.zorvane.share.Social.image",
        "com.zorvane.share.Social.video", "com.zorvane.share.Social.link",
        "com.zorvane.share.Social.status"}},
      {"com.zorvane.share.Video", {"com.zorvane.share.Video.upload", "com.zorvane.share.Video.link"}},
      {"com.zorvane.share.Images", {"com.zorvane.share.Images.upload"}},
      {"com.zorvane.share.Contacts", {"com.zorvane.share.Contacts.card"}},
  };
  return *table;
}

struct Verdict {
  bool allowed = true;
  std::string reason;
  const Dictionary* rule = nullptr;
};

}  // namespace

// Keeps the input order but can lengthen the list: "com.zorvane.share.Photos" followed by "x.y"
// becomes the album extension, the stream extension and "x.y". Strings the table does not know
// pass through unchanged; non-strings are dropped.
Array MapBrindoToPellix(const Array& identifiers) {
  Array mapped;
  for (const Value& value : identifiers) {
    const std::string* identifier = value.asString();
    if (identifier == nullptr) continue;
    auto it = brindoTable().find(*identifier);
    if (it == brindoTable().end()) {
      mapped.push_back(value);
      continue;
    }
    for (const std::string& extension : it->second) mapped.emplace_back(extension);
  }
  return mapped;
}

const std::vector<std::string>& ZEVPellixManagement::publicExtensionPoints() {
  static const auto* points = new std::vector<std::string>{
      "com.zorvane.share-services",
      "com.zorvane.actions",
      "com.zorvane.widgets",
      "com.zorvane.quicklook.preview",
      "com.zorvane.quicklook.thumbnail",
      "com.zorvane.files.sync",
      "com.zorvane.files.actions",
      "com.zorvane.photo-editing",
      "com.zorvane.keyboard-service",
      "com.zorvane.input-method",
      "com.zorvane.search-provider",
      "com.zorvane.notification.content",
      "com.zorvane.notification.service",
      "com.zorvane.print-service",
      "com.zorvane.network.content-filter",
      "com.zorvane.network.dns-proxy",
      "com.zorvane.authentication-services",
      "com.zorvane.calendar.directory",
      "org.gnome.shell.extensions",
  };
  return *points;
}

std::string_view ZEVPellixManagement::settingsDomain() { return "com.zorvane.managed.Pellix"; }

std::string_view ZEVPellixManagement::managementChangedNotificationName() {
  return "com.zorvane.Kestrin.notification.Pellix.management";
}

Array ZEVPellixManagement::settingsKeys() { return {}; }

// Makes one rule for each payload of a known type, in payload order. The order matters because
// CompiledRules::deny reports the first rule that denies.
Dictionary ZEVPellixManagement::buildSettingsFromPayloads(const Array& payloads) {
  Array rules;
  for (const Value& value : payloads) {
    const Dictionary* payload = value.asDictionary();
    if (payload == nullptr) continue;
    const std::string* type = payload->getString("PayloadType");
    const std::string typeText = type ? *type : std::string();
    Dictionary rule;
    if (type) rule.set("PayloadType", *type);
    // The type and UUID play no part in matching; they let the denial logs and checkUseOfPlugIn
    // name the payload behind a rule.
    if (const Value* uuid = payload->find("PayloadUUID")) rule.set("PayloadUUID", *uuid);
    if (typeText == "com.zorvane.HXExtension") {
      for (std::string_view key : {"AllowedExtensions", "DeniedExtensionPoints", "DeniedExtensions"}) {
        // Copied as found, without checking the type; elements that are not strings are ignored
        // when the rule is compiled.
        if (const Value* v = payload->find(key)) rule.set(key, *v);
      }
    } else if (typeText == "com.zorvane.BrindoHelper") {
      const Array* allowed = payload->getArray("BRDAllowedShareServices");
      const Array* denied = payload->getArray("BRDDeniedShareServices");
      const bool someDenied = denied != nullptr && !denied->empty();
      // A list that is present but empty allows no share service. An empty AllowedExtensions could
      // not say that, because implicitDeniedExtensionPoints takes an empty list as no restriction,
      // so the whole extension point is denied instead. The denied list is not mapped in this
      // case.
      if (allowed != nullptr && allowed->empty()) {
        rule.set("DeniedExtensionPoints", Array{Value("com.zorvane.share-services")});
      } else if (allowed != nullptr) {
        // Allowing denies by implication: once compiled, the rule refuses other extensions on the
        // points of the installed extensions listed here.
        rule.set("AllowedExtensions", MapBrindoToPellix(*allowed));
        if (someDenied) rule.set("DeniedExtensions", MapBrindoToPellix(*denied));
      } else if (someDenied) {
        rule.set("DeniedExtensions", MapBrindoToPellix(*denied));
      }
      // The original lists are kept beside the mapped ones; CompiledRules does not read them.
      for (std::string_view key : {"BRDAllowedShareServices", "BRDDeniedShareServices"}) {
        if (const Value* v = payload->find(key)) rule.set(key, *v);
      }
    } else {
      // A payload without a type ends here too and is logged with an empty name. The rule begun
      // above is thrown away.
      logMessage(LogLevel::SystemError, "%s: Unexpected payload type '%s'",
                 "+[ZEVPellixManagement buildSettingsFromPayloads:]", typeText.c_str());
      continue;
    }
    rules.emplace_back(std::move(rule));
  }
  Dictionary settings;
  // The key is set in either case; without rules it holds a default Value rather than an empty
  // array.
  settings.set("HXExtensionRules", rules.empty() ? Value() : Value(std::move(rules)));
  return settings;
}

// Asks the rules first and the parental controls second, and returns true unless one of them
// refuses. The process id and the last argument are not used.
bool ZEVPellixManagement::allowUseOfPlugIn(const Dictionary& plugIn, pid_t, std::uint64_t) {
  ZEVPellixManagementCache& cache = ZEVPellixManagementCache::sharedObject();
  cache.reloadIfNeeded();
  // The overriding name, when there is one, replaces the plug-in's own identifier both in the rule
  // lists and in the lookup of the point.
  const std::string* effective = nonEmptyString(plugIn, "overriding");
  if (effective == nullptr) effective = nonEmptyString(plugIn, "identifier");
  // Without a name there is nothing to match against the rules, so the question ends here with
  // true and a log line.
  if (effective == nullptr) {
    logMessage(LogLevel::SystemError, "Unable to determine effective ID for plugIn: %s",
               describe(plugIn).c_str());
    return true;
  }
  std::string point;
  if (const Dictionary* info = plugIn.getDictionary("info")) {
    if (const std::string* given = info->getString("HXExtensionPointIdentifier")) point = *given;
  }
  if (point.empty()) {
    logMessage(LogLevel::SystemError,
               "ZEVPellixManagement: Pellix did not provide HXExtensionPointIdentifier for plugIn "
               "identifier: %s",
               effective->c_str());
    // If the installed list has no point either, this stays empty, and then only the denied lists
    // of the rules can refuse the extension.
    point = cache.extensionPointForExtensionIdentifier(*effective).value_or(std::string());
  }
  if (cache.denyExtensionID(*effective, point)) return false;
  // Without launch restrictions for this user, there is no need to find the executable.
  if (!cache.haveAppLaunchRestrictions()) return true;
  const std::string* path = plugIn.getString("path");
  const std::optional<std::string> executable =
      path ? qb::platform::executableOfExtension(*path) : std::nullopt;
  if (!executable) {
    const std::string* identifier = plugIn.getString("identifier");
    logMessage(LogLevel::SystemError, "Unable to get executable for plugin: %s (%s)",
               path ? path->c_str() : "(null)", identifier ? identifier->c_str() : "(null)");
    return true;
  }
  // Given a value up front because the log line below prints it after a refusal.
  qb::platform::LaunchRefusal reason = qb::platform::LaunchRefusal::Blocked;
  if (qb::platform::parentalControls().mayLaunch(
          *executable, ::getuid(), qb::platform::LaunchKind::ExtensionExecutable, &reason)) {
    return true;
  }
  logMessage(LogLevel::Debug, "PellixMgmt: parental controls refuse to launch %s (reason %d)",
             executable->c_str(), static_cast<int>(reason));
  const std::string* identifier = plugIn.getString("identifier");
  // The cache reports denials made by rules itself; a refusal by the parental controls has to be
  // reported here. It goes under the plug-in's own identifier, not the overriding one.
  LogDeny(identifier ? *identifier : std::string());
  return false;
}

Dictionary ZEVPellixManagement::getEffectiveSettings() {
  ZEVPellixManagementCache& cache = ZEVPellixManagementCache::sharedObject();
  // Reloading first makes the result show the state a decision taken now would use.
  cache.reloadIfNeeded();
  return cache.debugEffectiveSettings();
}

std::optional<std::string> ZEVPellixManagement::localizedNameForExtensionID(
    std::string_view identifier) {
  // There is no reloadIfNeeded here, so a name already cached stays until some other call clears
  // it.
  return ZEVPellixManagementCache::sharedObject().localizedNameForExtensionID(identifier);
}

// Reads everything for the uid it is given, because the shared cache holds the rules and
// extensions of the process's own user. The answer has Identifier, Allowed and Reason, plus
// ExtensionPoint when it is known; a denial by a rule adds the payload's UUID and type if the rule
// has them.
Dictionary ZEVPellixManagement::checkUseOfPlugIn(std::string_view identifier, uid_t uid) {
  Dictionary answer;
  answer.set("Identifier", std::string(identifier));
  Array rules;
  const std::string_view domain = settingsDomain();
  // Device rules come before the user's, as in the cache, so when both would deny, the device
  // payload is the one named.
  for (const auto& settings :
       {QB_ReadSecureSettingsForDevice(domain), QB_ReadSecureSettingsForUser(uid, domain)}) {
    if (!settings) continue;
    if (const Array* found = settings->getArray("HXExtensionRules")) {
      rules.insert(rules.end(), found->begin(), found->end());
    }
  }
  const qb::platform::ExtensionListing listing =
      qb::platform::extensionRegistry().installedExtensions(uid);
  const qb::settings::ExtensionPointIndex index(listing.extensions);
  // An identifier that is not installed has no point, which leaves only the denied lists to match
  // it.
  const std::string point = index.pointOf(identifier).value_or(std::string());
  if (!point.empty()) answer.set("ExtensionPoint", point);
  const qb::settings::CompiledRules compiled(rules, index, publicExtensionPoints());
  if (std::optional<qb::settings::Denial> denial = compiled.deny(identifier, point)) {
    const Dictionary& rule = compiled.rule(denial->rule);
    answer.set("Allowed", false);
    answer.set("Reason", denial->kind == qb::settings::DenialKind::DeniedList
                             ? "on the denied list"
                             : (denial->kind == qb::settings::DenialKind::ExplicitPoint
                                    ? "its extension point is explicitly denied"
                                    : "its extension point is implicitly denied"));
    for (std::string_view key : {"PayloadUUID", "PayloadType"}) {
      if (const Value* v = rule.find(key)) answer.set(key, *v);
    }
    return answer;
  }
  const qb::platform::ParentalControls& controls = qb::platform::parentalControls();
  if (controls.hasAppLaunchRestrictions(uid)) {
    for (const auto& extension : listing.extensions) {
      // The first record with the identifier settles the matter: the break below ends the search
      // even when no executable was found for it, and the answer is then the allowed one.
      if (extension.identifier != identifier) continue;
      std::optional<std::string> executable = qb::platform::executableOfExtension(extension.location);
      qb::platform::LaunchRefusal reason = qb::platform::LaunchRefusal::Blocked;
      if (executable && !controls.mayLaunch(*executable, uid,
                                            qb::platform::LaunchKind::ExtensionExecutable, &reason)) {
        answer.set("Allowed", false);
        answer.set("Reason", "parental controls do not let its program run");
        return answer;
      }
      break;
    }
  }
  answer.set("Allowed", true);
  answer.set("Reason", "no rule denies it");
  return answer;
}

// True only if the system bus could be opened and the post succeeded. A listening cache counts the
// notification in gPellixManagementChangeCount and reads its rules again at its next
// reloadIfNeeded.
bool ZEVPellixManagement::announceManagementChange() {
  auto center = qb::platform::notify::NotificationCenter::openSystemBus();
  return center && (*center)->post(managementChangedNotificationName(), Dictionary()).has_value();
}
