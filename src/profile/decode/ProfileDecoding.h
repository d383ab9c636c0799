// Turning document bytes into a profile dictionary: plain property lists, signed (CMS SignedData)
// documents and encrypted payloads (CMS EnvelopedData), with the certificates of the message kept
// as cert info records.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/RecipientIdentitySource.h"

class QBProfile;

namespace qb::profile {

struct EnvelopeCertificate {
  qb::platform::cms::Certificate certificate;
  bool isSigner = false;
};

/// What a CMS message gave: its content parsed as a property list, its certificates (marking the
/// signers) and whether a signer failed its own signature check. Empty when the bytes are not a
/// CMS message that decodes.
struct CmsEnvelope {
  std::optional<qb::plist::Value> payload;
  std::optional<std::vector<EnvelopeCertificate>> certificatesInfo;
  bool signatureInvalid = false;
  bool decoded = false;
  /// The message was encrypted content (EnvelopedData) and decrypted.
  bool enveloped = false;

  bool empty() const { return !decoded; }
};

/// Decodes `bytes` as a CMS message. Encrypted content is decrypted with an identity of
/// `identities` (the standard identity folder when null).
CmsEnvelope ExtractFromCMSEnvelope(
    std::span<const std::uint8_t> bytes,
    const qb::platform::cms::RecipientIdentitySource* identities = nullptr);

/// A profile from document bytes, as `QBProfile::initWithData` makes it. `inspect`, when given,
/// sees the decoded document (a signed or encrypted one's content) before it becomes the profile,
/// for the keys of the document that the profile does not keep.
std::shared_ptr<QBProfile> profileFromData(
    std::span<const std::uint8_t> data, std::optional<JXError>* error,
    const std::function<void(const qb::plist::Dictionary& document)>& inspect = {});

/// The cert info records of an envelope's certificates: {"CertData": DER, "IsSignerCert": true}.
qb::plist::Array PackCMSCertsInfo(const std::optional<std::vector<EnvelopeCertificate>>& entries);

/// The certificate under test (from `firstCertData`, when it is one) followed by the certificates
/// of every other record, in record order.
std::vector<qb::platform::cms::Certificate> buildCertificateList(
    const qb::plist::Array* records, const qb::plist::Data* firstCertData);

/// The index of the first signer record whose chain is not trusted, or 2^63 - 1.
std::uint64_t SignerCertsAreValid(const qb::plist::Array* records);

/// The e-mail address of an S/MIME certificate, else its common name.
std::optional<std::string> signerSummary(const qb::platform::cms::Certificate& certificate);
bool certificateIsSMIME(const qb::platform::cms::Certificate& certificate);

}  // namespace qb::profile
