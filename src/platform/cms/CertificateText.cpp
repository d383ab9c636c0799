/*
 * Reads a certificate from text or binary: PEM is tried first, and when no PEM certificate can be
 * read the bytes go to `fromDer`, whose result or error is returned.
 */
#include <openssl/pem.h>

#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {

Expected<Certificate, CmsError> Certificate::fromPemOrDer(std::span<const std::uint8_t> bytes) {
  // PEM is base64, about a third longer than its DER, so the file may have up to 131072 bytes,
  // twice the DER bound.
  if (bytes.size() > kMaxCertificateBytes * 2) {
    return Unexpected(CmsError{CmsStatus::BadCertificate, "certificate file too large"});
  }
  UniqueBio bio = memoryBio(bytes);
  if (bio) {
    UniqueX509 x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();  // text that is not PEM reads as an error
    if (x509) return certificateFromX509(x509.get());
  }
  return fromDer(bytes);
}

}  // namespace qb::platform::cms
