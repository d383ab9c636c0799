/*
 * Decides whether a provisioning document may be used on this machine. The configured anchor
 * certificate is loaded first, then the CMS message is decoded, its property list parsed, its
 * first signer checked and the signer's chain evaluated against that anchor alone. Expiry and the
 * device list are judged after the signature has passed. The first failing check ends the work,
 * and the profile is handed out only when all have passed.
 */
#include "provisioning/Validation.h"

#include <quorbis/foundation/HostIdentity.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/provisioning/QBProvisioningManager.h>
#include <quorbis/provisioning/QBProvisioningProfile.h>

#include <chrono>
#include <vector>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/RootOwnedFile.h"
#include "platform/cms/CmsMessage.h"
#include "platform/cms/Trust.h"
#include "provisioning/ProvisioningLog.h"

namespace qb::provisioning {
namespace {

using plist::Dictionary;
using plist::Value;
namespace cms = platform::cms;

constexpr const char* kTag = "Provisioning Profile Validation";
// An anchor file holds one certificate; far more than that is not one.
constexpr std::size_t kMaxAnchorBytes = 256 * 1024;

// Many different failures share this one code, so the log line written before each return is what
// tells them apart.
JXError signatureError() {
  return managerError(kQBProfileManagerError_InvalidProvisioningProfileSignature);
}

// Evaluates against the given anchor only: no system store, no folders, no user trust.
const cms::TrustEvaluator* anchorOnlyEvaluator() {
  // Built once, on first use. If creation fails, the null is kept too, and every later validation
  // that reaches the trust step fails with the signature error until the process restarts.
  static const std::shared_ptr<const cms::TrustEvaluator> evaluator = [] {
    cms::TrustConfiguration configuration;
    configuration.useSystemStore = false;
    auto made = cms::TrustEvaluator::create(configuration);
    return made ? *made : nullptr;
  }();
  return evaluator.get();
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

JXError managerError(std::int32_t code) {
  // The same code also picks the error's dictionary, so the two can't disagree.
  return JXError(std::string(kProfileManagerErrorDomain), code, MakeErrDict(code));
}

Expected<cms::Certificate, std::string> provisioningAnchor() {
  // The PEM path is tried first, and the DER path only when the PEM file is absent. If both exist,
  // the PEM file is used.
  for (std::string_view path : {kQBProvisioningAnchorPEMPath, kQBProvisioningAnchorDERPath}) {
    const std::string file = platform::underRoot(path);
    auto bytes = platform::readRootOwnedFile(file, kMaxAnchorBytes);
    // A file that is present but fails the ownership or read checks ends the search. Falling
    // through to the other path would hide a misconfigured anchor.
    if (!bytes) {
      return Unexpected(file + " cannot serve as the anchor: " + bytes.error().message() +
                        " (it must be a regular file of the super-user's that nobody else may "
                        "write)");
    }
    if (!*bytes) continue;
    auto certificate = cms::Certificate::fromPemOrDer(**bytes);
    if (!certificate) return Unexpected(file + ": " + certificate.error().message);
    return *certificate;
  }
  return Unexpected("no anchor is configured (" +
                    platform::underRoot(kQBProvisioningAnchorPEMPath) + " or .der)");
}

Expected<Dictionary, JXError> validateProvisioningDocument(std::span<const std::uint8_t> data) {
  // Without an anchor nothing can be trusted, so the document isn't even decoded.
  auto anchor = provisioningAnchor();
  if (!anchor) {
    QB_PROVISIONING_ERROR("%s: failed to acquire Zorvane Root CA certificate: %s", kTag,
                          anchor.error().c_str());
    return Unexpected(signatureError());
  }
  auto message = cms::decodeCmsMessage(data);
  if (!message) {
    QB_PROVISIONING_ERROR("%s: failed to read CMS message (%d): %s", kTag,
                          static_cast<int>(message.error().status),
                          message.error().message.c_str());
    return Unexpected(signatureError());
  }
  // A signed message may leave its content out, as a detached signature does; there is then no
  // profile to read.
  if (message->kind != cms::CmsKind::SignedData || !message->content) {
    QB_PROVISIONING_ERROR("%s: failed to extract content from CMS message (%d)", kTag,
                          static_cast<int>(message->kind));
    return Unexpected(signatureError());
  }
  auto parsed = plist::read(*message->content);
  if (!parsed || !parsed->isDictionary()) {
    QB_PROVISIONING_ERROR("%s: failed to parse XML content (%d)", kTag, 0);
    return Unexpected(signatureError());
  }
  // The dictionary is moved out, and parsed must not be read after this. Its contents are still
  // unverified until the trust check below has passed.
  Dictionary profile = std::move(*parsed->asDictionary());

  const Value* entitlementsValue =
      ZEVExtensions::objectForKey(profile, QBInstalledProvisioningProfilesDictionaryEntitlementsKey,
                                  ZEVExtensions::ValueClass::Dictionary);
  if (entitlementsValue == nullptr) {
    QB_PROVISIONING_ERROR("%s: malformed provisioning profile: no Entitlements", kTag);
    return Unexpected(signatureError());
  }
  const Value* applicationValue =
      ZEVExtensions::objectForKey(*entitlementsValue->asDictionary(),
                                  QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey,
                                  ZEVExtensions::ValueClass::String);
  // Entitlements without an application identifier string are reported as a profile for the wrong
  // platform, not as a bad signature.
  if (applicationValue == nullptr) {
    return Unexpected(managerError(kQBProfileManagerError_WrongProvisioningProfilePlatform));
  }
  const std::string applicationIdentifier = *applicationValue->asString();

  if (message->signers.empty()) {
    QB_PROVISIONING_ERROR("%s: failed to copy signer status (%d)", kTag, -1);
    return Unexpected(signatureError());
  }
  // Only the first signer counts: a valid second one does not make up for an invalid first.
  const cms::CmsSigner& signer = message->signers.front();
  if (signer.status != cms::SignerStatus::Valid || !signer.certificate) {
    QB_PROVISIONING_ERROR("%s: invalid signture on profile '%s', signerStatus %d", kTag,
                          applicationIdentifier.c_str(), static_cast<int>(signer.status));
    return Unexpected(signatureError());
  }

  // The signer first, the message's other certificates as untrusted intermediates.
  std::vector<cms::Certificate> chain{*signer.certificate};
  for (const cms::Certificate& certificate : message->certificates) {
    if (!(certificate == *signer.certificate)) chain.push_back(certificate);
  }
  const cms::TrustEvaluator* evaluator = anchorOnlyEvaluator();
  if (evaluator == nullptr) {
    QB_PROVISIONING_ERROR("%s: failed to set trust anchor (%d)", kTag, -1);
    return Unexpected(signatureError());
  }
  auto evaluation = evaluator->evaluate(chain, cms::TrustPolicy::BasicX509,
                                        std::vector<cms::Certificate>{*anchor});
  if (!evaluation) {
    QB_PROVISIONING_ERROR("%s: failed to perform trust evaluation (%d): %s", kTag,
                          static_cast<int>(evaluation.error().status),
                          evaluation.error().message.c_str());
    return Unexpected(signatureError());
  }
  // An evaluation that ran without error may still have found the chain untrusted, so the result
  // needs its own check.
  if (!cms::isTrusted(evaluation->result)) {
    QB_PROVISIONING_ERROR("%s: profile '%s' signature not trusted, trustResult %d (%s)", kTag,
                          applicationIdentifier.c_str(), static_cast<int>(evaluation->result),
                          evaluation->description.c_str());
    return Unexpected(signatureError());
  }

  if (const Value* expiry = ZEVExtensions::objectForKey(
          profile, QBInstalledProvisioningProfilesDictionaryExpirationDateKey,
          ZEVExtensions::ValueClass::Date)) {
    // A profile without an expiration date passes. The comparison is strict: with an expiry of
    // 1000, a clock at 1000 passes and one at 1000.5 is rejected.
    if (expiry->asDate()->unixSeconds() < unixNow()) {
      return Unexpected(managerError(kQBProfileManagerError_ProvisioningProfileExpired));
    }
  }

  // Needed even when the profile covers all devices: a machine whose identifier can't be read
  // fails here with an internal error.
  const std::optional<std::string> hardwareUUID = QBCopyHardwareUUID();
  if (!hardwareUUID) {
    return Unexpected(
        JXError(std::string(kProfileManagerErrorDomain), kQBProfileManagerError_InternalError));
  }
  const Value* devices = ZEVExtensions::objectForKey(
      profile, QBInstalledProvisioningProfilesDictionaryProvisionedDevicesKey,
      ZEVExtensions::ValueClass::Array);
  // A non-empty device list decides alone. A profile that lists only device A is rejected on
  // device B even if it also sets ProvisionsAllDevices.
  if (devices != nullptr && !devices->asArray()->empty()) {
    QB_PROVISIONING_DEBUG("%s: profile '%s' has %d devices", kTag, applicationIdentifier.c_str(),
                          static_cast<int>(devices->asArray()->size()));
    if (!ZEVExtensions::containsString(*devices->asArray(), *hardwareUUID)) {
      return Unexpected(managerError(kQBProfileManagerError_DeviceNotProvisionedByProfile));
    }
  } else {
    QB_PROVISIONING_DEBUG("%s: profile '%s' has no devices", kTag, applicationIdentifier.c_str());
    // With the list empty, missing or not an array, the profile must state outright that it covers
    // all devices; an absent flag counts as false.
    if (!ZEVExtensions::boolForKey(profile, "ProvisionsAllDevices", false)) {
      return Unexpected(managerError(kQBProfileManagerError_NoDevicesProvisionedByProfile));
    }
  }
  return profile;
}

}  // namespace qb::provisioning
