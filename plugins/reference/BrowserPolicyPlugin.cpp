// The browser-policy plug-in ("org.quorbis.browser-policy"): enterprise policies for Firefox,
// Chromium and Chrome, in the folders those browsers read (see BrowserPolicies.h). Every install
// and removal recomposes the policy files from the installed device profiles.
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include "BrowserPolicies.h"
#include "DesktopShares.h"
#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
namespace desktop = qb::desktop;

qb::plist::Dictionary plistOf(const ObjectDictionary* payload) {
  if (payload == nullptr) return {};
  std::optional<qb::plist::Value> value = Object(*payload).toPlist();
  const qb::plist::Dictionary* dict = value ? value->asDictionary() : nullptr;
  return dict ? *dict : qb::plist::Dictionary{};
}

class BrowserPolicyHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const std::string failed = desktop::checkBrowserPayload(plistOf(payload));
    if (failed.empty()) return true;
    qb::setError(error, desktop::payloadNotValid("The browser-policy payload \"" +
                                                 desktop::payloadLabel(payload, "Browser Policies") +
                                                 "\" " + failed + "."));
    return false;
  }

  bool qbInstallPayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    if (profile != nullptr && desktop::scopeOf(*profile).error.empty() &&
        desktop::scopeOf(*profile).uid) {
      // The browsers read policies for the whole machine only.
      qb::setError(error, JXError::JXErrorWithDomain(
                              qb::kConfigProfilePluginDomain,
                              qb::kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser,
                              "Browser policies apply to the whole device; the payload \"" +
                                  desktop::payloadLabel(payload, "Browser Policies") +
                                  "\" cannot be installed for one user.",
                              std::nullopt));
      return false;
    }
    const std::string failed = recompose(profile, true, error);
    if (failed.empty()) return true;
    if (!*error) {
      qb::setError(error, desktop::installFailed(
                              "The browser-policy payload \"" +
                              desktop::payloadLabel(payload, "Browser Policies") +
                              "\" could not be installed: " + failed + "."));
    }
    return false;
  }

  bool qbRemovePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    // A user's profile never put policies in place (its installation was refused).
    if (profile != nullptr && desktop::scopeOf(*profile).uid) return true;
    const std::string failed = recompose(profile, false, error);
    if (failed.empty()) return true;
    if (!*error) {
      qb::setError(error, desktop::removeFailed(
                              "The browser-policy payload \"" +
                              desktop::payloadLabel(payload, "Browser Policies") +
                              "\" could not be removed: " + failed + "."));
    }
    return false;
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const qb::plist::Dictionary content = plistOf(payload);
    ObjectDictionary shown{{"Title", desktop::payloadLabel(payload, "Browser Policies")},
                           {"Kind", "browser policies"}};
    for (std::string_view browser : {"Firefox", "Chromium"}) {
      const qb::plist::Dictionary* policies = content.getDictionary(browser);
      if (policies == nullptr) continue;
      ObjectArray names;
      for (const auto& entry : *policies) names.emplace_back(entry.key);
      shown.set(browser, Object(names));
    }
    details = Object(shown);
    return true;
  }

 private:
  std::string recompose(const std::shared_ptr<QBProfile>& profile, bool including,
                        std::optional<JXError>* error) {
    if (profile == nullptr) return "the request carried no profile";
    std::vector<desktop::ProfileShare> shares;
    if (!desktop::gatherShares(*this, desktop::kBrowserPolicyPayloadType, *profile, true,
                               including, shares, error)) {
      return "the installed profiles could not be read";
    }
    return desktop::applyBrowserPolicies(desktop::composeBrowserPolicies(shares));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<BrowserPolicyHandler>("BrowserPolicyHandler"));
}
