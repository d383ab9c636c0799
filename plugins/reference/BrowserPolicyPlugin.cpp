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

using desktop::plistOf;
// Handed to the shared desktop helpers with the payload's label, for validation, installation and
// removal alike.
constexpr std::string_view kKind = "browser-policy";
constexpr std::string_view kFallbackLabel = "Browser Policies";

// Keeps no state of its own: installation and removal both go through `recompose`, which works out
// the policy files anew from the installed profiles. There is therefore no per-payload record to
// undo or keep in step.
class BrowserPolicyHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  // Looks at the payload alone, so a payload meant for one user passes here and is turned down
  // only in `qbInstallPayload`, where the profile's scope is examined.
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return desktop::validated(desktop::checkBrowserPayload(plistOf(payload)), kKind,
                              desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbInstallPayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    // Only a scope that was read without error and names a user is refused here. A null profile
    // goes on to `recompose`, which reports it.
    if (profile != nullptr && desktop::scopeOf(*profile).error.empty() &&
        desktop::scopeOf(*profile).uid) {
      // The browsers read policies for the whole machine only.
      qb::setError(error, JXError::JXErrorWithDomain(
                              qb::kConfigProfilePluginDomain,
                              qb::kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser,
                              "Browser policies apply to the whole device; the payload \"" +
                                  desktop::payloadLabel(payload, kFallbackLabel) +
                                  "\" cannot be installed for one user.",
                              std::nullopt));
      return false;
    }
    // `true` counts this profile among the installed ones, so its policies take part in the
    // composition.
    return desktop::finish(recompose(profile, true, error), false, kKind,
                           desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbRemovePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    // A user's profile never put policies in place (its installation was refused).
    if (profile != nullptr && desktop::scopeOf(*profile).uid) return true;
    // `false` leaves this profile out of the composition. If an older profile sets a policy to 1
    // and this one set it to 2, the rewritten files go back to 1.
    return desktop::finish(recompose(profile, false, error), true, kKind,
                           desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const qb::plist::Dictionary content = plistOf(payload);
    ObjectDictionary shown{{"Title", desktop::payloadLabel(payload, kFallbackLabel)},
                           {"Kind", "browser policies"}};
    // Shows the names of the policies but not their values. A browser the payload has no
    // dictionary for gets no entry.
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
  // Returns an empty string on success, else the reason, which the callers pass to
  // `desktop::finish`.
  std::string recompose(const std::shared_ptr<QBProfile>& profile, bool including,
                        std::optional<JXError>* error) {
    if (profile == nullptr) return "the request carried no profile";
    std::vector<desktop::ProfileShare> shares;
    // Runs before anything is written: when the profiles cannot be gathered, the policy files stay
    // as they were, since composing from a partial list would drop policies still in force.
    if (!desktop::gatherShares(*this, desktop::kBrowserPolicyPayloadType, *profile, true, including,
                               shares, error)) {
      return "the installed profiles could not be read";
    }
    // The order of `shares` decides conflicts, because a later profile's value replaces an earlier
    // one's. Applying stops at the first folder that fails, and folders handled before it keep
    // their new content.
    return desktop::applyBrowserPolicies(desktop::composeBrowserPolicies(shares));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<BrowserPolicyHandler>("BrowserPolicyHandler"));
}
