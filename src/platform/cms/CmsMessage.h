// Decoding CMS messages (SignedData with attached content, EnvelopedData) from outside bytes.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/CmsError.h"
#include "platform/cms/RecipientIdentitySource.h"

namespace qb::platform::cms {

/// What a message may hold before it is refused. Counts are checked before any signature or key
/// operation, so a hostile message costs at most a parse.
struct CmsLimits {
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  std::size_t maxCertificates = 64;
  std::size_t maxSigners = 16;
  std::size_t maxRecipients = 64;
};

enum class CmsKind : std::uint8_t { SignedData, EnvelopedData };

/// A signer's own check: its signature and the digest of the content, never its chain.
enum class SignerStatus : std::uint8_t {
  Valid,                      ///< signature and content digest verify with the signer certificate
  InvalidSignature,           ///< the signature does not verify
  InvalidDigest,              ///< the signed message digest is not the content's
  SignerCertificateNotFound,  ///< no certificate of the message matches the signer
  Unverifiable,               ///< the check could not run (unknown algorithm, bad attributes...)
};

std::string_view signerStatusName(SignerStatus status);

struct CmsSigner {
  /// The signer certificate among the message's certificates (by issuer and serial number or by
  /// subject key identifier); absent when none matches.
  std::optional<std::size_t> certificateIndex;
  std::optional<Certificate> certificate;
  SignerStatus status = SignerStatus::Unverifiable;
  std::string detail;  ///< why a signer is not valid, for the log; empty when valid
};

struct CmsMessage {
  CmsKind kind = CmsKind::SignedData;
  /// Every certificate of the message, in message order. They are not covered by any signature:
  /// use them to find signers and as untrusted intermediates, never as a reason to trust.
  std::vector<Certificate> certificates;
  std::vector<CmsSigner> signers;
  /// The signed content: exactly the bytes whose digests were checked. Absent for EnvelopedData.
  std::optional<std::vector<std::uint8_t>> content;
};

/// Decodes DER or BER (indefinite lengths included) and checks each signer on its own, without
/// any trust evaluation. A message with signers that do not verify still decodes: each signer's
/// status says so. Errors: InputTooLarge, Malformed, UnsupportedContent, DetachedContent,
/// TooManyCertificates, TooManySigners.
Expected<CmsMessage, CmsError> decodeCmsMessage(std::span<const std::uint8_t> bytes,
                                                const CmsLimits& limits = {});

/// Decides whether decrypted bytes are the content the caller expects (a property list, say).
/// Without a mode of encryption that authenticates, a damaged message can decrypt to garbage that
/// only the caller can recognise.
using ContentCheck = std::function<bool(std::span<const std::uint8_t>)>;

/// Decrypts EnvelopedData with the identities of `source` whose certificate matches a recipient,
/// trying each in turn until one gives content that `accept` takes (any content when `accept` is
/// empty). Errors: those of decoding, NotEnveloped, TooManyRecipients, IdentityUnreadable,
/// NoRecipientIdentity (the message names which identities were refused and why), DecryptFailed.
Expected<std::vector<std::uint8_t>, CmsError> decryptEnvelopedData(
    std::span<const std::uint8_t> bytes, const RecipientIdentitySource& source,
    const ContentCheck& accept = {}, const CmsLimits& limits = {});

}  // namespace qb::platform::cms
