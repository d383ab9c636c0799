// The app-extension policy plug-in ("com.zorvane.HXExtension" and the sharing-service payload
// "com.zorvane.BrindoHelper"). The policy reads one settings document per scope, built from every
// installed payload of these types; so installing or removing any one of them rebuilds the whole
// document for the profile's scope from the other installed profiles and this one, writes it
// through the host, and tells running processes to reload.
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <string>
#include <vector>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectDictionary;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

const std::vector<std::string> kTypes = {"com.zorvane.HXExtension", "com.zorvane.BrindoHelper"};

JXError notValid(const std::string& description) {
  return JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain,
                                    qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                    description, std::nullopt);
}

// An identifier of the reverse-domain kind extensions and extension points have, or a shell
// extension's "name@domain": letters, digits and ".-_@", at most 255 characters.
bool isSaneIdentifier(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool isOurType(const Dictionary& payload) {
  const std::string* type = payload.getString("PayloadType");
  return type != nullptr && (*type == kTypes[0] || *type == kTypes[1]);
}

bool isDevice(const QBProfile& profile) {
  const std::optional<std::string>& guid = profile.assignedUserGUID();
  return !guid || guid->empty() || *guid == kQBComputerLevel;
}

void appendPayloadsOfOurTypes(const QBProfile& profile, Array& payloads) {
  if (!profile.configurationItems()) return;
  for (const Value& item : *profile.configurationItems()) {
    if (const Dictionary* payload = item.asDictionary(); payload && isOurType(*payload)) {
      payloads.push_back(item);
    }
  }
}

class ExtensionsHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    std::optional<Value> value = payload ? Object(*payload).toPlist() : std::nullopt;
    const Dictionary* fields = value ? value->asDictionary() : nullptr;
    if (fields == nullptr) {
      qb::setError(error, notValid("The extension payload is not a dictionary."));
      return false;
    }
    const std::string* type = fields->getString("PayloadType");
    const bool sharing = type != nullptr && *type == kTypes[1];
    const std::vector<std::string_view> keys =
        sharing ? std::vector<std::string_view>{"BRDAllowedShareServices", "BRDDeniedShareServices"}
                : std::vector<std::string_view>{"AllowedExtensions", "DeniedExtensions",
                                                "DeniedExtensionPoints"};
    for (std::string_view key : keys) {
      const Value* list = fields->find(key);
      if (list == nullptr) continue;
      if (!list->isArray()) {
        qb::setError(error, notValid("\"" + std::string(key) + "\" is not an array of strings."));
        return false;
      }
      for (const Value& item : *list->asArray()) {
        const std::string* text = item.asString();
        if (text == nullptr || !isSaneIdentifier(*text)) {
          qb::setError(error, notValid("\"" + std::string(key) +
                                       "\" holds something that is not an identifier."));
          return false;
        }
      }
    }
    return true;
  }

  bool qbInstallPayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return rebuild(profile, true, error);
  }

  bool qbRemovePayload(const ObjectDictionary*, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return rebuild(profile, false, error);
  }

 private:
  // The settings of the profile's scope from the other installed profiles, with this profile's
  // payloads when it is being installed and without them when it is being removed.
  bool rebuild(const std::shared_ptr<QBProfile>& profile, bool including,
               std::optional<JXError>* error) {
    if (profile == nullptr) {
      qb::setError(error, notValid("The extension payload came without its profile."));
      return false;
    }
    const bool forDevice = isDevice(*profile);
    std::vector<std::shared_ptr<QBProfile>> others;
    if (!hostGetProfilesWithPayloadTypesIgnoringProfile(&others, forDevice, &kTypes,
                                                        profile->profileIdentifier().value_or(""),
                                                        error)) {
      return false;
    }
    Array payloads;
    for (const auto& other : others) {
      if (other != nullptr) appendPayloadsOfOurTypes(*other, payloads);
    }
    if (including) appendPayloadsOfOurTypes(*profile, payloads);
    Dictionary settings = ZEVPellixManagement::buildSettingsFromPayloads(payloads);
    // "No rules" is a null in the document, which a settings file cannot hold: the file then
    // holds no rules at all, which reads the same.
    if (const Value* rules = settings.find("HXExtensionRules"); rules && rules->isNull()) {
      settings.erase("HXExtensionRules");
    }
    const Object archived = Object::fromPlist(Value(settings));
    if (!hostWriteSecureSettings(archived.asDictionary(), forDevice,
                                 ZEVPellixManagement::settingsDomain(), error)) {
      return false;
    }
    // Running processes keep their rules until told; one that misses this keeps the old rules,
    // which is no reason to undo the installation.
    ZEVPellixManagement::announceManagementChange();
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<ExtensionsHandler>("ExtensionsHandler"));
}
