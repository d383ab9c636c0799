/*
 * Takes profile bytes through decoding, handing out the setup information, finding the target user
 * and filling in user data, and ends with the shared profile manager installing the result. A
 * failure at one step ends the call without an identifier, so the later steps do not run. The
 * setup information is picked up by a callback during decoding, because only the finished profile
 * object comes back from the decoder.
 */
#include "host/ActivationInstall.h"

#include <quorbis/manager/QBProfileManager.h>
#include <quorbis/manager/QBUserRecord.h>
#include <quorbis/profile/QBProfile.h>

#include "foundation/log/Log.h"
#include "profile/decode/ProfileDecoding.h"

namespace qb::tools {

namespace {

// The setup information a document carries at its top level, beside its payloads.
plist::Dictionary setupInfoOf(const plist::Dictionary& document) {
  plist::Dictionary info;
  for (const char* key : {"SetupConfiguration", "UserConfiguration"}) {
    if (const plist::Value* entry = document.find(key)) info.set(key, *entry);
  }
  return info;
}

}  // namespace

std::optional<std::string> installActivationProfile(std::span<const std::uint8_t> profileData,
                                                    const plist::Dictionary& options,
                                                    std::optional<plist::Dictionary>* outSetupInfo,
                                                    std::optional<JXError>* error) {
  std::optional<JXError> failure;
  plist::Dictionary setupInfo;
  std::shared_ptr<QBProfile> profile = profile::profileFromData(
      profileData, &failure,
      [&setupInfo](const plist::Dictionary& document) { setupInfo = setupInfoOf(document); });
  // The decoder may give no profile and no error either; the -100 stands in, so that a caller who
  // passed `error` gets one on this path.
  if (profile == nullptr) {
    if (error != nullptr) *error = failure.value_or(JXError("QBProfile", -100));
    return std::nullopt;
  }
  // What the document says about the setup stands whatever the installation gives.
  if (outSetupInfo != nullptr) *outSetupInfo = std::move(setupInfo);

  const plist::Dictionary* userData = options.getDictionary("UserData");
  const std::string* guid = userData ? userData->getString("CloudConfiguration_UserGUID") : nullptr;
  std::optional<QBUserRecord> user;
  if (guid != nullptr && !guid->empty()) {
    std::optional<JXError> lookupError;
    user = QBUserRecord::recordFromGUID(*guid, &lookupError);
    // A GUID that nobody has must stop here: going on with an empty `user` would pass nullptr
    // below and install for the device.
    if (!user) {
      logMessage(LogLevel::Failure,
                 "ZEVToolsInterface installActivationProfile no user with GUID %s", guid->c_str());
      if (error != nullptr) *error = lookupError.value_or(JXError("ConfigProfilePluginDomain", -43));
      return std::nullopt;
    }
  }
  if (userData != nullptr) {
    for (const auto& [key, value] : *userData) profile->setUserData(value, key);
  }
  // The manager returns an error, not a success flag, so a filled optional means the installation
  // failed.
  if (auto installed = QBProfileManager::sharedProfileManager()->installProfile(
          profile, user ? &*user : nullptr)) {
    if (error != nullptr) *error = std::move(installed);
    return std::nullopt;
  }
  return profile->profileIdentifier();
}

}  // namespace qb::tools
