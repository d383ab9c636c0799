/*
 * Turns a request's profile into the inputs for composing settings, and composed results into
 * answers with errors. The scope is resolved first, then the host lists the other profiles holding
 * a payload type; these are filtered, put in order and reduced to identifier and payload pairs.
 * Validation and completion share one convention: an empty string means success, and other text
 * becomes part of an error in the plug-in domain. No state is kept between calls.
 */
#include "DesktopShares.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>

namespace qb::desktop {
namespace {

constexpr std::string_view kComputerLevel = "_computerlevel";

// A profile without an installation date gets a value far below any real one, so it sorts as the
// oldest and dated profiles override it.
double installedAt(const QBProfile& profile) {
  return profile.installationDate() ? profile.installationDate()->secondsSinceReference : -1e300;
}

JXError pluginError(std::int64_t code, const std::string& description) {
  return JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain, code, description,
                                    std::nullopt);
}

}  // namespace

RequestScope scopeOf(const QBProfile& profile) {
  RequestScope scope;
  const std::optional<std::string>& guid = profile.assignedUserGUID();
  const std::optional<std::string>& name = profile.assignedUserName();
  // Absent, empty and "_computerlevel" all count as no user, and both fields must say so. A GUID
  // of "_computerlevel" beside the name "anna" is therefore still a user request.
  const bool device = (!guid || guid->empty() || *guid == kComputerLevel) &&
                      (!name || name->empty() || *name == kComputerLevel);
  if (device) return scope;
  std::optional<QBUserRecord> user;
  if (name && !name->empty() && *name != kComputerLevel) user = QBUserRecord::recordWithName(*name);
  // The GUID is tried only when the name was unusable or matched no record, so the name wins if
  // the two disagree.
  if (!user && guid && !guid->empty()) user = QBUserRecord::recordFromGUID(*guid);
  if (!user) {
    // Failing here matters because an empty uid with no error means the device: an unknown user's
    // settings would otherwise be applied to everyone.
    scope.error = "the profile's user is not known here";
    return scope;
  }
  scope.uid = user->uid();
  return scope;
}

std::vector<plist::Dictionary> payloadsOfType(const QBProfile& profile, std::string_view type) {
  std::vector<plist::Dictionary> out;
  if (!profile.configurationItems()) return out;
  for (const plist::Value& item : *profile.configurationItems()) {
    const plist::Dictionary* payload = item.asDictionary();
    // Items that are not dictionaries, or have no string type, are skipped. The payloads kept stay
    // in profile order, which decides the winner when two set the same key.
    const std::string* itemType = payload ? payload->getString("PayloadType") : nullptr;
    if (itemType != nullptr && *itemType == type) out.push_back(*payload);
  }
  return out;
}

bool gatherShares(QBProfileDomainServiceConnectionHandler& handler, std::string_view type,
                  const QBProfile& profile, bool forDevice, bool includeProfile,
                  std::vector<ProfileShare>& shares, std::optional<JXError>* error) {
  const std::string identifier = profile.profileIdentifier().value_or("");
  const std::vector<std::string> types{std::string(type)};
  std::vector<std::shared_ptr<QBProfile>> installed;
  if (!handler.hostGetProfilesWithPayloadTypesIgnoringProfile(&installed, forDevice, &types,
                                                              identifier, error)) {
    return false;
  }
  // The store may still hold the profile under its identifier (the revision being installed, or
  // the one being removed): the request's own profile decides.
  std::erase_if(installed, [&](const std::shared_ptr<QBProfile>& p) {
    return p == nullptr || p->profileIdentifier().value_or("") == identifier;
  });
  // The sort is stable, so profiles with equal dates keep the host's order. Null entries were
  // erased above, which makes the dereferences valid.
  std::stable_sort(installed.begin(), installed.end(),
                   [](const auto& a, const auto& b) { return installedAt(*a) < installedAt(*b); });
  // Cleared only once the host has answered, so a false return leaves the caller's list as it was.
  shares.clear();
  for (const std::shared_ptr<QBProfile>& each : installed) {
    shares.push_back({each->profileIdentifier().value_or(""), payloadsOfType(*each, type)});
  }
  // Appended after sorting, so the request's profile comes last whatever its own date. A removal
  // passes false and composes from the others alone.
  if (includeProfile) shares.push_back({identifier, payloadsOfType(profile, type)});
  return true;
}

JXError payloadNotValid(const std::string& description) {
  return pluginError(qb::kProfilePluginErrorDomain_PluginPayloadNotValidError, description);
}
JXError installFailed(const std::string& description) {
  return pluginError(qb::kProfilePluginErrorDomain_PluginInstallFailed, description);
}
JXError removeFailed(const std::string& description) {
  return pluginError(qb::kProfilePluginErrorDomain_PluginRemoveFailedFromDomain, description);
}

std::string payloadLabel(const qb::archive::ObjectDictionary* payload, std::string_view fallback) {
  for (std::string_view key : {"PayloadDisplayName", "PayloadIdentifier"}) {
    const qb::archive::Object* value = payload != nullptr ? payload->find(key) : nullptr;
    // A missing, non-string or empty display name falls through to the identifier, then to the
    // fallback.
    if (value != nullptr && value->asString() != nullptr && !value->asString()->empty()) {
      return value->asString()->substr(0, 200);
    }
  }
  return std::string(fallback);
}

plist::Dictionary plistOf(const qb::archive::ObjectDictionary* payload) {
  if (payload == nullptr) return {};
  std::optional<plist::Value> value = qb::archive::Object(*payload).toPlist();
  const plist::Dictionary* dict = value ? value->asDictionary() : nullptr;
  return dict ? *dict : plist::Dictionary{};
}

bool validated(const std::string& refusal, std::string_view kind, const std::string& label,
               std::optional<JXError>* error) {
  if (refusal.empty()) return true;
  qb::setError(error, payloadNotValid("The " + std::string(kind) + " payload \"" + label + "\" " +
                                      refusal + "."));
  return false;
}

bool finish(const std::string& failed, bool removing, std::string_view kind,
            const std::string& label, std::optional<JXError>* error) {
  if (failed.empty()) return true;
  // An error already present is kept, and the text in "failed" is then dropped.
  if (!*error) {
    const std::string text = "The " + std::string(kind) + " payload \"" + label +
                             "\" could not be " + (removing ? "removed: " : "installed: ") +
                             failed + ".";
    qb::setError(error, removing ? removeFailed(text) : installFailed(text));
  }
  return false;
}

}  // namespace qb::desktop
