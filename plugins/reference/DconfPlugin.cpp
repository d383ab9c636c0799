// The dconf plug-in ("org.quorbis.dconf"): desktop settings, set as defaults or locked, compiled
// into the system's dconf databases for the device or for one user (see DconfSettings.h). Every
// install and removal recomposes the scope's database from the installed profiles, so replacing
// or removing a profile leaves exactly what the others say.
#include <quorbis/foundation/JXError.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include "DconfSettings.h"
#include "DesktopShares.h"
#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectArray;
using qb::archive::ObjectDictionary;
namespace desktop = qb::desktop;

using desktop::plistOf;
constexpr std::string_view kKind = "dconf";
constexpr std::string_view kFallbackLabel = "Desktop Settings";

class DconfHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return desktop::validated(desktop::checkDconfPayload(plistOf(payload)).error, kKind,
                              desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbInstallPayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                        const std::shared_ptr<QBProfile>&, std::optional<Object>&,
                        std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return desktop::finish(recompose(profile, true, error), false, kKind,
                           desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbRemovePayload(const ObjectDictionary* payload, const std::shared_ptr<QBProfile>& profile,
                       std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    return desktop::finish(recompose(profile, false, error), true, kKind,
                           desktop::payloadLabel(payload, kFallbackLabel), error);
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payload,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const qb::plist::Dictionary content = plistOf(payload);
    const desktop::DconfCheck check = desktop::checkDconfPayload(content);
    ObjectArray keys;
    for (const desktop::DconfKey& key : check.keys) {
      keys.emplace_back(
          ObjectDictionary{{"Key", key.path}, {"Value", key.value}, {"Locked", key.locked}});
    }
    for (const std::string& path : check.lockOnly) {
      keys.emplace_back(ObjectDictionary{{"Key", path}, {"Locked", true}});
    }
    const qb::plist::Value* mandatory = content.find("Mandatory");
    details = Object(ObjectDictionary{
        {"Title", desktop::payloadLabel(payload, kFallbackLabel)},
        {"Kind", "dconf settings"},
        {"Mandatory", mandatory != nullptr && mandatory->asBoolean() && *mandatory->asBoolean()},
        {"Keys", Object(keys)}});
    return true;
  }

 private:
  // Recomposes the scope of `profile` from the installed profiles (with `profile` as the newest
  // when it is being installed, without it when it is being removed). Empty on success.
  std::string recompose(const std::shared_ptr<QBProfile>& profile, bool including,
                        std::optional<JXError>* error) {
    if (profile == nullptr) return "the request carried no profile";
    const desktop::RequestScope scope = desktop::scopeOf(*profile);
    if (!scope.error.empty()) return scope.error;
    std::vector<desktop::ProfileShare> shares;
    if (!desktop::gatherShares(*this, desktop::kDconfPayloadType, *profile, !scope.uid, including,
                               shares, error)) {
      return "the installed profiles could not be read";
    }
    return desktop::applyDconfSettings(desktop::DconfScope{scope.uid},
                                       desktop::composeDconfKeyfiles(shares));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(argc, argv,
                                  qb::plugins::RootClass::of<DconfHandler>("DconfHandler"));
}
