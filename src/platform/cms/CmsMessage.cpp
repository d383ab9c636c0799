/*
 * Turns outside bytes into a decoded CMS message with a verdict on each signer, or into the
 * plaintext of an encrypted one. Both entry points go through `parseMessage` and `supportedKind`,
 * and the OpenSSL pointers they then borrow belong to that parsed object, which has to outlive
 * them. Decoding runs from cheap to costly: outline counts, parse, counts again, certificates,
 * content, one digest pass shared by the signers, then the check of each signer. Decryption uses
 * its first parse only to match recipients with identities and parses again for each attempt.
 */
#include "platform/cms/CmsMessage.h"

#include <openssl/cmserr.h>

#include <algorithm>

#include "platform/cms/BerScan.h"
#include "platform/cms/OpenSsl.h"

namespace qb::platform::cms {
namespace {

Expected<UniqueCms, CmsError> parseMessage(std::span<const std::uint8_t> bytes,
                                           const CmsLimits& limits) {
  if (bytes.empty()) return Unexpected(CmsError{CmsStatus::Malformed, "no bytes"});
  // The bound has to be tested before the size is narrowed to `long` for the decoder below.
  if (bytes.size() > limits.maxMessageBytes) {
    return Unexpected(
        CmsError{CmsStatus::InputTooLarge, "message of " + std::to_string(bytes.size()) +
                                               " bytes is larger than the limit of " +
                                               std::to_string(limits.maxMessageBytes)});
  }
  // d2i reads BER as well as DER (indefinite lengths, constructed strings) and caps nesting.
  const unsigned char* cursor = bytes.data();
  UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!cms) return Unexpected(openSslError(CmsStatus::Malformed, "not a CMS message"));
  return cms;
}

// Anything that is not EnvelopedData comes out as SignedData, so the answer means something only
// once `supportedKind` has narrowed the type to these two.
CmsKind kindOf(const CMS_ContentInfo* cms) {
  return OBJ_obj2nid(CMS_get0_type(cms)) == NID_pkcs7_enveloped ? CmsKind::EnvelopedData
                                                                : CmsKind::SignedData;
}

Expected<CmsKind, CmsError> supportedKind(const CMS_ContentInfo* cms) {
  const int nid = OBJ_obj2nid(CMS_get0_type(cms));
  if (nid == NID_pkcs7_signed || nid == NID_pkcs7_enveloped) return kindOf(cms);
  char name[80] = "?";
  // The final 0 asks for the type's registered name when OpenSSL knows one and for the dotted
  // number otherwise.
  OBJ_obj2txt(name, sizeof name, CMS_get0_type(cms), 0);
  return Unexpected(
      CmsError{CmsStatus::UnsupportedContent, std::string("unsupported CMS content type ") + name});
}

// For 65 certificates and a limit of 64 this gives "message has 65 certificates, more than the
// limit of 64".
std::string countError(std::string_view what, std::size_t count, std::size_t limit) {
  return "message has " + std::to_string(count) + " " + std::string(what) +
         ", more than the limit of " + std::to_string(limit);
}

// The content digested once per digest algorithm that a signer uses. The message's own list of
// algorithms is not used: nothing bounds it, and each entry would cost a pass over the content.
class ContentDigests {
 public:
  // Builds a BIO chain with the content at its far end and one digest filter in front for each
  // distinct algorithm, then reads it to the end so that the filters hold the finished state.
  // Signers using SHA-256, SHA-256 and SHA-512 give two filters and a single pass. `checkSigner`
  // hands the chain to OpenSSL, which copies the matching filter's state before finishing it, so
  // several signers and candidates can share it.
  static Expected<ContentDigests, CmsError> make(STACK_OF(CMS_SignerInfo) * signers,
                                                 std::span<const std::uint8_t> content) {
    ContentDigests digests;
    digests.chain_ = memoryBio(content);
    if (!digests.chain_) return Unexpected(openSslError(CmsStatus::Malformed, "out of memory"));
    std::vector<int> seen;
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
      X509_ALGOR* algorithm = nullptr;
      CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), nullptr, nullptr, &algorithm,
                               nullptr);
      const ASN1_OBJECT* oid = nullptr;
      X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
      const int nid = OBJ_obj2nid(oid);
      if (nid == NID_undef || std::find(seen.begin(), seen.end(), nid) != seen.end()) continue;
      seen.push_back(nid);
      const EVP_MD* md = EVP_get_digestbynid(nid);
      if (md == nullptr) continue;  // that signer comes out as unverifiable
      BIO* mdBio = BIO_new(BIO_f_md());
      if (mdBio == nullptr) return Unexpected(openSslError(CmsStatus::Malformed, "out of memory"));
      BIO_set_md(mdBio, md);
      // `release` gives up the old head without freeing it, and `BIO_push` returns the new filter
      // with the old chain behind it, so `chain_` owns the new head.
      digests.chain_.reset(BIO_push(mdBio, digests.chain_.release()));
    }
    unsigned char buffer[16384];
    for (;;) {
      // The bytes read are thrown away, because reading is what feeds the filters. Content of
      // 40000 bytes arrives as 16384, 16384 and 7232, and the next read ends the loop. Stopping
      // early would leave digests of only part of the content.
      const int n = BIO_read(digests.chain_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
    }
    return digests;
  }
  BIO* chain() const { return chain_.get(); }

 private:
  UniqueBio chain_;
};

// Looks at the oldest queued error without removing it, so `openSslError` can still report it. The
// answer concerns the latest call only if the queue was empty before, which is why `checkSigner`
// clears it first.
bool failedFor(unsigned long reason) {
  const unsigned long code = ERR_peek_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_CMS &&
         static_cast<unsigned long>(ERR_GET_REASON(code)) == reason;
}

struct SignerCheck {
  SignerStatus status;
  std::string detail;
};

// Signature over the signed attributes (or over the content when there are none), then the
// message digest: the order in which a forged digest cannot hide behind a valid signature.
SignerCheck checkSigner(CMS_SignerInfo* signer, X509* certificate, const ContentDigests& digests) {
  ERR_clear_error();
  // Replaces the certificate and key of any candidate tried before, so the calls below verify with
  // this candidate's key.
  CMS_SignerInfo_set1_signer_cert(signer, certificate);
  // With no usable key nothing was verified, so the signer is unverifiable and not shown to have a
  // bad signature.
  if (X509_get0_pubkey(certificate) == nullptr) {
    return {SignerStatus::Unverifiable,
            openSslError(CmsStatus::Malformed, "the signer's key cannot be used").message};
  }
  // The count is -1 when the signer has no signed attributes at all, so 0 still means that they
  // are present.
  const bool hasSignedAttributes = CMS_signed_get_attr_count(signer) >= 0;
  if (hasSignedAttributes && CMS_SignerInfo_verify(signer) <= 0) {
    return {SignerStatus::InvalidSignature,
            openSslError(CmsStatus::Malformed, "signature does not verify").message};
  }
  // This call does one of two jobs: with signed attributes it compares the content's digest with
  // the one they carry, and without them it verifies the signature directly over the content's
  // digest. A failure therefore has to be read together with `hasSignedAttributes`.
  if (CMS_SignerInfo_verify_content(signer, digests.chain()) <= 0) {
    // These two reasons mean that no digest was available to compare, as happens when
    // `ContentDigests::make` skipped an unknown algorithm. They have to be sorted out before the
    // remaining failures are taken as a mismatch.
    if (failedFor(CMS_R_NO_MATCHING_DIGEST) || failedFor(CMS_R_UNKNOWN_DIGEST_ALGORITHM)) {
      return {SignerStatus::Unverifiable,
              openSslError(CmsStatus::Malformed, "unsupported digest").message};
    }
    if (!hasSignedAttributes) {
      return {SignerStatus::InvalidSignature,
              openSslError(CmsStatus::Malformed, "signature does not verify").message};
    }
    return {SignerStatus::InvalidDigest,
            openSslError(CmsStatus::Malformed, "content does not match its signed digest").message};
  }
  ERR_clear_error();
  return {SignerStatus::Valid, {}};
}

}  // namespace

std::string_view signerStatusName(SignerStatus status) {
  switch (status) {
    case SignerStatus::Valid:
      return "valid";
    case SignerStatus::InvalidSignature:
      return "invalid signature";
    case SignerStatus::InvalidDigest:
      return "invalid digest";
    case SignerStatus::SignerCertificateNotFound:
      return "signer certificate not found";
    case SignerStatus::Unverifiable:
      return "unverifiable";
  }
  return "unknown";
}

namespace {

// Parsing a certificate costs far more than reading past it, so a message carrying thousands is
// refused from its outline, before the decoder builds any of them.
Expected<void, CmsError> checkOutline(std::span<const std::uint8_t> bytes,
                                      const CmsLimits& limits) {
  const auto counts = countSignedData(bytes);
  // Without counts there is nothing to judge here, and the full decoder decides whether the bytes
  // are acceptable.
  if (!counts) return {};
  if (counts->certificates > limits.maxCertificates) {
    return Unexpected(
        CmsError{CmsStatus::TooManyCertificates,
                 countError("certificates", counts->certificates, limits.maxCertificates)});
  }
  // Revocation lists have no limit of their own: they are held to `maxCertificates`, counted apart
  // from the certificates, and share their error status. With a limit of 64, a message with 64 of
  // each passes.
  if (counts->revocationLists > limits.maxCertificates) {
    return Unexpected(
        CmsError{CmsStatus::TooManyCertificates,
                 countError("revocation lists", counts->revocationLists, limits.maxCertificates)});
  }
  if (counts->signers > limits.maxSigners) {
    return Unexpected(CmsError{CmsStatus::TooManySigners,
                               countError("signers", counts->signers, limits.maxSigners)});
  }
  return {};
}

}  // namespace

Expected<CmsMessage, CmsError> decodeCmsMessage(std::span<const std::uint8_t> bytes,
                                                const CmsLimits& limits) {
  ErrorQueueScope queue;
  // An oversized message skips the outline and falls through to `parseMessage`, which refuses it
  // with InputTooLarge before decoding.
  if (bytes.size() <= limits.maxMessageBytes) {
    auto outline = checkOutline(bytes, limits);
    if (!outline) return Unexpected(std::move(outline).error());
  }
  auto parsed = parseMessage(bytes, limits);
  if (!parsed) return Unexpected(std::move(parsed).error());
  CMS_ContentInfo* cms = parsed->get();
  auto kind = supportedKind(cms);
  if (!kind) return Unexpected(std::move(kind).error());

  CmsMessage message;
  message.kind = *kind;
  if (*kind == CmsKind::EnvelopedData) {
    // A missing recipient list counts as -1. The test for a positive number keeps that from
    // becoming a huge `size_t` and being refused as too many.
    const int recipients = sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms));
    if (recipients > 0 && static_cast<std::size_t>(recipients) > limits.maxRecipients) {
      return Unexpected(CmsError{
          CmsStatus::TooManyRecipients,
          countError("recipients", static_cast<std::size_t>(recipients), limits.maxRecipients)});
    }
    return message;
  }

  // Counts first: nothing below runs for a message past its bounds.
  UniqueX509Stack certificates(CMS_get1_certs(cms));
  // A null stack has to count as 0, since OpenSSL would report -1, which would exceed any ordinary
  // limit once cast to `size_t`. The limits are tested again here because `checkOutline` lets a
  // message pass when it gets no counts.
  const int certificateCount = certificates ? sk_X509_num(certificates.get()) : 0;
  if (static_cast<std::size_t>(certificateCount) > limits.maxCertificates) {
    return Unexpected(
        CmsError{CmsStatus::TooManyCertificates,
                 countError("certificates", static_cast<std::size_t>(certificateCount),
                            limits.maxCertificates)});
  }
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms);
  const int signerCount = signerInfos != nullptr ? sk_CMS_SignerInfo_num(signerInfos) : 0;
  if (static_cast<std::size_t>(signerCount) > limits.maxSigners) {
    return Unexpected(
        CmsError{CmsStatus::TooManySigners,
                 countError("signers", static_cast<std::size_t>(signerCount), limits.maxSigners)});
  }

  // One certificate that cannot be converted fails the whole decode. Skipping it would shift the
  // later entries, and the signer loop relies on position `c` being the same certificate in the
  // stack and in `message.certificates`.
  for (int i = 0; i < certificateCount; ++i) {
    auto certificate = certificateFromX509(sk_X509_value(certificates.get(), i));
    if (!certificate) return Unexpected(std::move(certificate).error());
    message.certificates.push_back(std::move(*certificate));
  }

  // The outer pointer is null when OpenSSL has no content slot for the message, the inner one when
  // the slot is empty. Content that is present but zero bytes long passes and gives an engaged,
  // empty vector.
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (content == nullptr || *content == nullptr) {
    // A certificates-only message has nothing to verify; signers without content cannot be.
    if (signerCount == 0) return message;
    return Unexpected(CmsError{CmsStatus::DetachedContent,
                               "the signed content is not in the message (detached signature)"});
  }
  const auto* data = ASN1_STRING_get0_data(*content);
  message.content.emplace(data, data + ASN1_STRING_length(*content));
  if (signerCount == 0) return message;

  auto digests = ContentDigests::make(signerInfos, *message.content);
  if (!digests) return Unexpected(std::move(digests).error());

  for (int s = 0; s < signerCount; ++s) {
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, s);
    CmsSigner signer;
    signer.status = SignerStatus::SignerCertificateNotFound;
    signer.detail = "no certificate of the message matches the signer";
    // More than one certificate may claim to be the signer (the set is not signed): the one whose
    // key verifies the signature is the signer; otherwise report the first claimant.
    for (int c = 0; c < certificateCount; ++c) {
      X509* candidate = sk_X509_value(certificates.get(), c);
      // `CMS_SignerInfo_cert_cmp` returns 0 for a match. It compares identifiers only, so a match
      // is just a claim until `checkSigner` has tried the key.
      if (CMS_SignerInfo_cert_cmp(signerInfo, candidate) != 0) continue;
      SignerCheck check = checkSigner(signerInfo, candidate, *digests);
      const bool first = !signer.certificateIndex.has_value();
      // If certificates 2 and 5 both match and only 5 verifies, the result first describes 2 and
      // is then overwritten with 5. If neither verifies, 2 stays, with its own status and detail.
      if (first || check.status == SignerStatus::Valid) {
        signer.certificateIndex = static_cast<std::size_t>(c);
        signer.certificate = message.certificates[static_cast<std::size_t>(c)];
        signer.status = check.status;
        signer.detail = std::move(check.detail);
      }
      if (check.status == SignerStatus::Valid) break;
    }
    message.signers.push_back(std::move(signer));
  }
  return message;
}

Expected<std::vector<std::uint8_t>, CmsError> decryptEnvelopedData(
    std::span<const std::uint8_t> bytes, const RecipientIdentitySource& source,
    const ContentCheck& accept, const CmsLimits& limits) {
  ErrorQueueScope queue;
  // This parse serves to read the recipient list and is never decrypted. `recipients` points into
  // it, and so does the matching lambda used down to the end of the identity loop.
  auto parsed = parseMessage(bytes, limits);
  if (!parsed) return Unexpected(std::move(parsed).error());
  auto kind = supportedKind(parsed->get());
  if (!kind) return Unexpected(std::move(kind).error());
  if (*kind != CmsKind::EnvelopedData) {
    return Unexpected(CmsError{CmsStatus::NotEnveloped, "the message is not encrypted content"});
  }
  STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(parsed->get());
  const int recipientCount = recipients != nullptr ? sk_CMS_RecipientInfo_num(recipients) : 0;
  if (static_cast<std::size_t>(recipientCount) > limits.maxRecipients) {
    return Unexpected(CmsError{
        CmsStatus::TooManyRecipients,
        countError("recipients", static_cast<std::size_t>(recipientCount), limits.maxRecipients)});
  }

  // Tells whether a certificate is named by a key transport or key agreement recipient; recipients
  // of other types never match. A key agreement recipient can hold encrypted keys for several
  // certificates, so each of them is compared. As with signers, 0 from a comparison means a match.
  auto matchesRecipient = [&](X509* certificate) {
    for (int r = 0; r < recipientCount; ++r) {
      CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, r);
      switch (CMS_RecipientInfo_type(recipient)) {
        case CMS_RECIPINFO_TRANS:
          if (CMS_RecipientInfo_ktri_cert_cmp(recipient, certificate) == 0) return true;
          break;
        case CMS_RECIPINFO_AGREE: {
          STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(recipient);
          for (int k = 0; k < sk_CMS_RecipientEncryptedKey_num(keys); ++k) {
            if (CMS_RecipientEncryptedKey_cert_cmp(sk_CMS_RecipientEncryptedKey_value(keys, k),
                                                   certificate) == 0) {
              return true;
            }
          }
          break;
        }
        default:
          break;
      }
    }
    return false;
  };

  // Only identities addressed by the message are reached, so a keychain asks about no other key.
  auto identities = source.identitiesFor(
      [&](const Certificate& certificate) { return matchesRecipient(x509Of(certificate)); });
  if (!identities) return Unexpected(std::move(identities).error());

  bool matched = false;
  std::string lastFailure;
  for (const RecipientIdentity& identity : identities->identities) {
    X509* certificate = x509Of(identity.certificate);
    // The source was given this same test as a filter, but repeating it means `matched` does not
    // depend on the source having applied it. That flag later separates NoRecipientIdentity from
    // DecryptFailed.
    if (!matchesRecipient(certificate)) continue;
    matched = true;
    // A fresh parse for each try: a failed try leaves key state behind in the message object.
    auto attempt = parseMessage(bytes, limits);
    if (!attempt) return Unexpected(std::move(attempt).error());
    UniqueBio out(BIO_new(BIO_s_mem()));
    if (!out) return Unexpected(openSslError(CmsStatus::DecryptFailed, "out of memory"));
    ERR_clear_error();
    // No CMS_DEBUG_DECRYPT: a wrong key must not be told apart from a damaged message by timing
    // or by error, which is also why a wrong key can yield garbage and `accept` has the last word.
    if (CMS_decrypt(attempt->get(), identity.key.state().key.get(), certificate, nullptr, out.get(),
                    0) != 1) {
      // Each failure overwrites the one before, so the final error gives the reason of the last
      // identity tried.
      lastFailure = openSslError(CmsStatus::DecryptFailed, identity.origin).message;
      continue;
    }
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the plaintext has to be copied out before that
    // buffer is wiped. A length of zero or less gives an empty vector.
    const long length = BIO_get_mem_data(out.get(), &data);
    std::vector<std::uint8_t> plain(data, data + std::max(length, 0L));
    if (length > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    if (!accept || accept(plain)) return plain;
    // Rejected plaintext is wiped before the next identity is tried, since it may still be real
    // content.
    OPENSSL_cleanse(plain.data(), plain.size());
    lastFailure = identity.origin + ": the decrypted content is not what was expected";
  }
  if (!matched) {
    std::string message = "no identity matches a recipient of the encrypted content";
    // Appends the source's reasons for refusing identities, so two of them give "...encrypted
    // content; first reason; second reason".
    for (const auto& reason : identities->refused) message += "; " + reason;
    return Unexpected(CmsError{CmsStatus::NoRecipientIdentity, std::move(message)});
  }
  return Unexpected(CmsError{CmsStatus::DecryptFailed,
                             "the encrypted content could not be decrypted (" + lastFailure + ")"});
}

}  // namespace qb::platform::cms
