/*
 * Loads the network settings of enrollment from one property list and checks them before anyone
 * uses them. Defaults come from the EnrollmentSettings initializers, and each usable key replaces
 * one; every failure leaves as an error built by networkError().
 */
#include "enrollment/EnrollmentSettings.h"

#include <quorbis/foundation/PlistCodec.h>

#include <algorithm>

#include "enrollment/CloudConfigProtocol.h"
#include "platform/https/HttpsClient.h"
#include "platform/integrity/SystemIntegrity.h"

namespace qb::enrollment {

JXError networkError(std::int64_t code, const std::string& reason) {
  plist::Dictionary info;
  info.set(JXLocalizedDescriptionKey, reason);
  return JXError(std::string(kCloudConfigErrorDomain), code, std::move(info));
}

// A missing file is no error and gives the defaults, while a file that cannot be read or parsed
// gives kErrorSettings. A key whose value has the wrong type is ignored, and its default stays.
Expected<EnrollmentSettings, JXError> readEnrollmentSettings() {
  EnrollmentSettings settings;
  auto contents = platform::integrity::readRootOwnedSetting(kSettingsPath, kMaxSettingsBytes);
  if (!contents) {
    return Unexpected(networkError(kErrorSettings, "settings not trusted: " +
                                                      contents.error().message()));
  }
  if (!contents->has_value()) return settings;
  const std::string& text = **contents;
  auto value = plist::read(std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size()));
  const plist::Dictionary* d = value.has_value() ? value.value().asDictionary() : nullptr;
  if (d == nullptr) return Unexpected(networkError(kErrorSettings, "settings are not a dictionary"));
  if (const auto* s = d->getString("RecordFile")) settings.recordFile = *s;
  if (const auto* s = d->getString("EnrollmentServiceURL")) settings.serviceUrl = *s;
  if (const auto* s = d->getString("AnchorCertificateFile")) settings.anchorFile = *s;
  if (const auto* b = d->find("AllowLoopbackHTTP"); b && b->asBoolean()) {
    settings.allowLoopbackHttp = *b->asBoolean();
  }
  if (const auto* n = d->find("TimeoutSeconds"); n && n->asInteger()) {
    const auto seconds = n->asInteger()->asSigned();
    // Zero and negative values keep the default of 30 seconds; 45 is taken as it is, and 300 is
    // cut to 120.
    if (seconds > 0) settings.timeout = std::min(std::chrono::seconds(seconds), kMaxTimeout);
  }
  // Checked last, because the verdict depends on allowLoopbackHttp, which must have been read by
  // then. An empty URL means that no service is set and skips the check.
  if (!settings.serviceUrl.empty() &&
      !platform::https::urlIsAllowed(settings.serviceUrl, settings.allowLoopbackHttp)) {
    return Unexpected(networkError(kErrorUrlRefused, "enrollment service URL refused"));
  }
  return settings;
}

}  // namespace qb::enrollment
