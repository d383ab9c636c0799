#include "host/ActivationInstall.h"

#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/profile/QBProfile.h>

namespace qb::tools {

namespace {

// The setup information of the profile's own document, read from its property-list form; a
// signed document's content is what the profile decoded, so only an unsigned one carries it here.
plist::Dictionary setupInfoOf(std::span<const std::uint8_t> data) {
  plist::Dictionary info;
  auto value = plist::read(data);
  if (!value.has_value()) return info;
  const plist::Dictionary* document = value.value().asDictionary();
  if (document == nullptr) return info;
  for (const char* key : {"SetupConfiguration", "UserConfiguration"}) {
    if (const plist::Value* entry = document->find(key)) info.set(key, *entry);
  }
  return info;
}

}  // namespace

std::optional<std::string> installActivationProfile(std::span<const std::uint8_t> profileData,
                                                    const plist::Dictionary& options,
                                                    std::optional<plist::Dictionary>* outSetupInfo,
                                                    std::optional<JXError>* error) {
  std::optional<JXError> failure;
  std::shared_ptr<QBProfile> profile = QBProfile::initWithData(profileData, &failure);
  if (profile == nullptr) {
    if (error != nullptr) *error = failure.value_or(JXError("QBProfile", -100));
    return std::nullopt;
  }
  if (const plist::Dictionary* userData = options.getDictionary("UserData")) {
    for (const auto& [key, value] : *userData) profile->setUserData(value, key);
  }
  if (auto installed = QBProfileManager::sharedProfileManager()->installProfile(profile, nullptr)) {
    if (error != nullptr) *error = std::move(installed);
    return std::nullopt;
  }
  if (outSetupInfo != nullptr) *outSetupInfo = setupInfoOf(profileData);
  return profile->profileIdentifier();
}

}  // namespace qb::tools
