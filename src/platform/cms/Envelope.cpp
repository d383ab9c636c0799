/*
 * Loads a recipient's certificate and encrypts content to it as DER-encoded EnvelopedData. The
 * certificate goes into a one-element recipient stack, `CMS_encrypt` reads the content through a
 * memory BIO, and the finished message is encoded into a vector of exactly its length.
 */
#include "platform/cms/Envelope.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string_view>

#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {

Expected<Certificate, CmsError> certificateFromDerOrPem(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The marker decides the form for good: text that has it but does not parse is reported as bad
  // PEM, without the retry as DER that `Certificate::fromPemOrDer` makes.
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return Certificate::fromDer(bytes);
  }
  ErrorQueueScope errors;
  UniqueBio bio = memoryBio(bytes);
  if (!bio) return Unexpected(openSslError(CmsStatus::BadCertificate, "out of memory"));
  UniqueX509 x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x509) return Unexpected(openSslError(CmsStatus::BadCertificate, "not a PEM certificate"));
  return certificateFromX509(x509.get());
}

Expected<std::vector<std::uint8_t>, CmsError> envelopeForRecipient(
    std::span<const std::uint8_t> content, const Certificate& recipient) {
  ErrorQueueScope errors;
  UniqueX509Stack recipients(sk_X509_new_null());
  X509* certificate = x509Of(recipient);
  // The stack needs a reference of its own, because `recipient` keeps the one it already holds.
  if (!recipients || certificate == nullptr || X509_up_ref(certificate) != 1) {
    return Unexpected(openSslError(CmsStatus::EncryptFailed, "out of memory"));
  }
  if (sk_X509_push(recipients.get(), certificate) <= 0) {
    // A failed push leaves the extra reference with this function, which has to drop it.
    X509_free(certificate);
    return Unexpected(openSslError(CmsStatus::EncryptFailed, "out of memory"));
  }
  UniqueBio input = memoryBio(content);
  if (!input) return Unexpected(openSslError(CmsStatus::EncryptFailed, "out of memory"));
  // `CMS_BINARY` keeps OpenSSL from converting line endings as it would for text, so decryption
  // gives back the same bytes.
  UniqueCms message(CMS_encrypt(recipients.get(), input.get(), EVP_aes_256_cbc(), CMS_BINARY));
  if (!message) {
    return Unexpected(openSslError(CmsStatus::EncryptFailed, "the recipient's key cannot be used"));
  }
  // With a null output the encoder only reports the length. The second call writes and moves its
  // pointer forward, hence the separate `out`, and a differing length is treated as failure.
  const int length = i2d_CMS_ContentInfo(message.get(), nullptr);
  if (length <= 0) return Unexpected(openSslError(CmsStatus::EncryptFailed, "cannot encode"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_CMS_ContentInfo(message.get(), &out) != length) {
    return Unexpected(openSslError(CmsStatus::EncryptFailed, "cannot encode"));
  }
  return der;
}

}  // namespace qb::platform::cms
