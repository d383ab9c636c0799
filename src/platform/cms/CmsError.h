// Errors of the CMS, certificate and trust layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::platform::cms {

enum class CmsStatus : std::uint8_t {
  InputTooLarge,        ///< more bytes than the bound for that kind of input
  Malformed,            ///< not a CMS message, or not DER/BER that decodes
  UnsupportedContent,   ///< a CMS type other than SignedData and EnvelopedData
  DetachedContent,      ///< SignedData without the signed content inside it
  TooManyCertificates,  ///< more certificates than the bound
  TooManySigners,       ///< more signers than the bound
  TooManyRecipients,    ///< more recipients than the bound
  NotEnveloped,         ///< decryption asked of a message that is not EnvelopedData
  NoRecipientIdentity,  ///< no identity matches a recipient of the message
  DecryptFailed,        ///< a matching identity was found but the content does not decrypt
  BadCertificate,       ///< certificate bytes that do not decode, or too many of them
  IdentityUnreadable,   ///< the identity source itself could not be read
  TrustSetupFailed,     ///< the trust store or the evaluation could not be set up
  EmptyChain,           ///< a trust evaluation without a certificate to evaluate
  EncryptFailed,        ///< content could not be encrypted to the recipient's certificate
};

/// "malformed", "too many certificates"...: short and stable, for messages and tests.
std::string_view statusName(CmsStatus status);

struct CmsError {
  CmsStatus status;
  /// What went wrong in plain words, with OpenSSL's own reason appended where it helps.
  std::string message;
};

}  // namespace qb::platform::cms
