// The custom-preferences plug-in ("com.zorvane.Kestrin.preferences"). Its payload's
// "PayloadContent" maps preference domains to dictionaries of settings. The plug-in checks that
// shape and describes the payload; it applies nothing itself: the agent's recomposition writes
// the managed preferences from the installed profiles, so the payload is not reported as handled
// (the handler has no install or remove operation).
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/PreferenceDomains.h>

#include <string>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;

// Picks the name that messages and details use for the payload: the display name first, then the
// identifier. A null payload, a missing key, a value that is not a string and an empty string all
// fall through, so an empty display name beside the identifier "a.b" gives "a.b".
std::string labelOf(const ObjectDictionary* payload) {
  for (std::string_view key : {"PayloadDisplayName", "PayloadIdentifier"}) {
    const Object* value = payload != nullptr ? payload->find(key) : nullptr;
    if (value != nullptr && value->asString() != nullptr && !value->asString()->empty()) {
      return *value->asString();
    }
  }
  return "Custom Settings";
}

JXError notValid(const std::string& description) {
  return JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain,
                                    qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                    description, std::nullopt);
}

// Gives null alike for a null payload, a missing key and a value that is not a dictionary, so
// callers need one test. The result points into the payload and must not outlive it.
const ObjectDictionary* contentOf(const ObjectDictionary* payload) {
  const Object* content = payload != nullptr ? payload->find("PayloadContent") : nullptr;
  return content != nullptr ? content->asDictionary() : nullptr;
}

class PreferencesHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  // Checks the domains one by one and stops at the first bad one, so the error names a single
  // domain. An empty dictionary of domains passes, since the loop then has nothing to refuse.
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const ObjectDictionary* content = contentOf(payload);
    if (content == nullptr) {
      qb::setError(error, notValid("The payload \"" + labelOf(payload) +
                                   "\" has no dictionary of preference domains."));
      return false;
    }
    for (const auto& entry : *content) {
      // The name is cut to 256 bytes in the message because at this point it can be text of any
      // length.
      if (!QBIsPreferenceDomainName(entry.key)) {
        qb::setError(error, notValid("The preference domain \"" + entry.key.substr(0, 256) +
                                     "\" of payload \"" + labelOf(payload) +
                                     "\" is not a preference domain name."));
        return false;
      }
      // Being a dictionary is not enough: one that cannot be turned into a property list is
      // refused as well.
      if (entry.value.asDictionary() == nullptr || !entry.value.toPlist()) {
        qb::setError(error, notValid("The preference domain \"" + entry.key + "\" of payload \"" +
                                     labelOf(payload) + "\" is not a dictionary of settings."));
        return false;
      }
    }
    return true;
  }

  // Does not rely on validation having run. Without a usable "PayloadContent" the list of domains
  // is empty, and a domain whose value is not a dictionary is counted as 0 settings. A domain with
  // three keys gives a "SettingsCount" of 3, counting its top level only.
  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    ObjectArray domains;
    if (const ObjectDictionary* content = contentOf(payload)) {
      for (const auto& entry : *content) {
        const ObjectDictionary* settings = entry.value.asDictionary();
        domains.emplace_back(ObjectDictionary{
            {"Domain", entry.key},
            {"SettingsCount", Object(static_cast<long long>(settings ? settings->size() : 0))}});
      }
    }
    details = Object(ObjectDictionary{{"Title", labelOf(payload)}, {"Domains", Object(domains)}});
    return true;
  }

  bool qbBuildMissingInfo(std::optional<Object>& missingInfo, const ObjectDictionary*,
                          const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    // The answer is an empty array rather than an unset value.
    missingInfo = Object(ObjectArray{});  // every setting is in the payload itself
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<PreferencesHandler>("PreferencesHandler"));
}
