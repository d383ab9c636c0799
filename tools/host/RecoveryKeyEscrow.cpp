/*
 * Finds the first disk-encryption escrow payload among the device profiles and, when asked to
 * save, encrypts the recovery key to that payload's certificate and stores the envelope. Both
 * public operations list the profiles anew and pass them to escrowRedirection, so reporting and
 * saving follow the same choice. Its result carries a mode and, depending on it, an error or the
 * location with the certificate bytes. Saving checks the caller, the key, the profiles and the
 * certificate, then makes the envelope, and touches the disk last, so an earlier failure creates
 * nothing there.
 */
#include "host/RecoveryKeyEscrow.h"

#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/profile/QBProfile.h>

#include <unistd.h>

#include <string>

#include "agent/StoreCommands.h"
#include "foundation/log/Log.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/cms/Envelope.h"
#include "platform/fs/SafeFolder.h"

namespace qb::tools {
namespace {

JXError escrowError(std::int64_t code, std::string_view text) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, code, text, std::nullopt);
}

// UUIDs are compared exactly, case included, and the first match wins. The result points into the
// given array, so it must not outlive that array.
const plist::Dictionary* payloadWithUUID(const plist::Array& payloads, std::string_view uuid) {
  for (const plist::Value& p : payloads) {
    const plist::Dictionary* payload = p.asDictionary();
    const std::string* id = payload != nullptr ? payload->getString("PayloadUUID") : nullptr;
    if (id != nullptr && *id == uuid) return payload;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> certificateBytes(const plist::Dictionary& payload,
                                                          const plist::Array& payloads) {
  const plist::Value* inline_ = payload.find("EncryptCertificate");
  // Inline data takes precedence over a reference. An EncryptCertificate that is not data counts
  // as absent, so the UUID below still gets its turn.
  if (inline_ != nullptr && inline_->asData() != nullptr) return inline_->asData()->toVector();
  const std::string* uuid = payload.getString("EncryptCertPayloadUUID");
  if (uuid == nullptr) return std::nullopt;
  const plist::Dictionary* holder = payloadWithUUID(payloads, *uuid);
  const plist::Value* content = holder != nullptr ? holder->find("PayloadContent") : nullptr;
  // A UUID that matches no payload and a match without data content end alike as nullopt, which
  // escrowRedirection reports as "no certificate given".
  if (content == nullptr || content->asData() == nullptr) return std::nullopt;
  return content->asData()->toVector();
}

std::string escrowFilePath() {
  // The folder constant has no leading slash because saving opens it relative to the root folder,
  // so the slash is added here for display.
  return "/" + std::string(kFDEEscrowFolder) + "/" + std::string(kFDEEscrowFileName);
}

std::optional<std::vector<std::shared_ptr<QBProfile>>> deviceProfiles(
    std::optional<JXError>* error) {
  auto listed = agent::listProfilesForUser(kQBComputerLevel, false);
  if (!listed) {
    if (error != nullptr) *error = listed.error();
    return std::nullopt;
  }
  return std::move(*listed);
}

}  // namespace

EscrowRedirection escrowRedirection(const std::vector<std::shared_ptr<QBProfile>>& profiles) {
  EscrowRedirection result;
  for (const auto& profile : profiles) {
    // A null profile or one without items is passed over. If no profile has an escrow payload, the
    // result keeps its initial mode 2.
    if (profile == nullptr || !profile->configurationItems()) continue;
    const plist::Array& payloads = *profile->configurationItems();
    for (const plist::Value& p : payloads) {
      const plist::Dictionary* payload = p.asDictionary();
      const std::string* type = payload != nullptr ? payload->getString("PayloadType") : nullptr;
      if (type == nullptr || *type != kFDEEscrowPayloadType) continue;
      const std::string identifier = profile->profileIdentifier().value_or("");
      const std::string* location = payload->getString("Location");
      auto bytes = certificateBytes(*payload, payloads);
      // Missing bytes are turned into the same error type as a certificate that does not parse, so
      // one check below covers both cases.
      auto certificate =
          bytes ? platform::cms::certificateFromDerOrPem(*bytes)
                : Expected<platform::cms::Certificate, platform::cms::CmsError>(
                      Unexpected(platform::cms::CmsError{platform::cms::CmsStatus::BadCertificate,
                                                         "no certificate given"}));
      // The first escrow payload decides even when it is unusable: mode 1 is returned at once and
      // a later, valid payload is not tried.
      if (location == nullptr || location->empty() || !certificate) {
        result.mode = 1;
        // The location is tested first, so a payload with both faults reports the location.
        // certificate.error() is read only when the location is good, which means the certificate
        // must have failed.
        const std::string why =
            location == nullptr || location->empty()
                ? std::string("it names no location")
                : "its certificate cannot be used: " + certificate.error().message;
        result.error =
            escrowError(kEscrowCertificateUnusable, "The recovery-key escrow of profile " +
                                                        identifier + " cannot be used: " + why);
        return result;
      }
      result.mode = 0;
      // A parsed certificate implies that bytes holds a value. Only the raw bytes are kept, so the
      // result needs no CMS type and the saving side parses them again.
      result.certificate = std::move(*bytes);
      const std::string* uuid = payload->getString("PayloadUUID");
      result.location = plist::Dictionary{
          {"Location", *location},
          {"CertificateSubject", certificate->subjectLine()},
          {"ProfileIdentifier", identifier},
          {"PayloadUUID", uuid != nullptr ? *uuid : std::string()},
          {"EscrowFile", escrowFilePath()},
      };
      return result;
    }
  }
  return result;
}

void fdeGetPRKRedirectionInfoMode(std::int64_t* mode, std::optional<plist::Value>* location,
                                  std::optional<JXError>* error) {
  // When the profiles cannot be listed, mode and location stay as the caller passed them; only the
  // error tells of the failure.
  auto profiles = deviceProfiles(error);
  if (!profiles) {
    logMessage(LogLevel::Failure, "ZEVTools.fdeGetPRKRedirectionInfoMode profiles unreadable");
    return;
  }
  EscrowRedirection found = escrowRedirection(*profiles);
  if (mode != nullptr) *mode = found.mode;
  // A location exists for mode 0 only and an error for mode 1 only, so mode 2 changes nothing but
  // the mode.
  if (location != nullptr && found.location) *location = plist::Value(std::move(*found.location));
  if (error != nullptr && found.error) *error = std::move(found.error);
}

bool fdeSavePRKForEscrow(const plist::Value& value, std::optional<JXError>* error) {
  // Failures leave through this lambda, so each one is logged by code alone and a null error
  // pointer is tolerated.
  auto fail = [&](JXError e) {
    logMessage(LogLevel::Failure, "ZEVTools.fdeSavePRKForEscrow failed: %lld",
               static_cast<long long>(e.code()));
    if (error != nullptr) *error = std::move(e);
    return false;
  };
  // The machine's escrow is the super-user's; a sandbox root belongs to whoever made it.
  if (::geteuid() != 0 && platform::fileSystemRoot() == "/") {
    return fail(escrowError(-54, "Only the super-user can escrow the recovery key."));
  }
  // The value is read in place: no copy of it is made here.
  std::span<const std::uint8_t> secret;
  if (const std::string* text = value.asString()) {
    secret = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
  } else if (const plist::Data* data = value.asData()) {
    secret = data->bytes();
  }
  // A value that is neither text nor data leaves the span empty and gets the same -50 as an empty
  // one.
  if (secret.empty()) return fail(escrowError(-50, "The recovery key is missing."));

  std::optional<JXError> listError;
  auto profiles = deviceProfiles(&listError);
  if (!profiles) return fail(listError ? *listError : escrowError(kEscrowWriteFailed, "No agent."));
  EscrowRedirection found = escrowRedirection(*profiles);
  // Mode and error code are different numberings: mode 2 becomes error 1 (kEscrowNoPayload), while
  // mode 1 carries error 2 (kEscrowCertificateUnusable) in found.error, which is set whenever the
  // mode is 1.
  if (found.mode == 2) {
    return fail(
        escrowError(kEscrowNoPayload, "No recovery-key escrow is configured on this computer."));
  }
  if (found.mode != 0) return fail(*found.error);
  auto certificate = platform::cms::certificateFromDerOrPem(found.certificate);
  if (!certificate)
    return fail(escrowError(kEscrowCertificateUnusable, certificate.error().message));
  auto envelope = platform::cms::envelopeForRecipient(secret, *certificate);
  if (!envelope) return fail(escrowError(kEscrowWriteFailed, envelope.error().message));

  auto root = platform::fs::SafeFolder::openTrusted(platform::fileSystemRoot());
  // A root that did not open passes its error on to folder, so the check below handles both steps.
  // 0700 limits the folder to its owner, as 0600 does for the file.
  auto folder = root
                    ? root->openFolder(kFDEEscrowFolder, platform::fs::Missing::Create, 0700)
                    : Expected<platform::fs::SafeFolder, std::error_code>(Unexpected(root.error()));
  if (!folder) {
    return fail(escrowError(kEscrowWriteFailed,
                            "The escrow folder cannot be used: " + folder.error().message()));
  }
  if (auto written = folder->writeFileAtomically(kFDEEscrowFileName, *envelope, 0600); !written) {
    return fail(escrowError(kEscrowWriteFailed,
                            "The escrowed key cannot be written: " + written.error().message()));
  }
  // Mode 0 comes with a location that holds CertificateSubject, so both dereferences have
  // something to read. The line names the recipient, not the key.
  logMessage(LogLevel::Debug, "ZEVTools.fdeSavePRKForEscrow escrowed to %s",
             found.location->getString("CertificateSubject")->c_str());
  return true;
}

}  // namespace qb::tools
