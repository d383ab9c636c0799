// Encrypting content to one recipient's certificate: CMS EnvelopedData, the counterpart of
// `decryptEnvelopedData`.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/CmsError.h"

namespace qb::platform::cms {

/// A certificate in DER or PEM form. Errors: BadCertificate.
Expected<Certificate, CmsError> certificateFromDerOrPem(std::span<const std::uint8_t> bytes);

/// EnvelopedData (DER, AES-256-CBC content encryption) of `content` for `recipient`, whose key
/// (RSA or EC) is the only one that opens it. The content is not kept anywhere by this call; the
/// library's scratch copies are wiped when freed. Errors: EncryptFailed.
Expected<std::vector<std::uint8_t>, CmsError> envelopeForRecipient(
    std::span<const std::uint8_t> content, const Certificate& recipient);

}  // namespace qb::platform::cms
