// CMS decoding and verification of outside bytes: decode, check every signer, evaluate every
// signer's chain, and try to decrypt enveloped content without any identity.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzCheck.h"
#include "platform/cms/BerScan.h"
#include "platform/cms/CmsMessage.h"
#include "platform/cms/Trust.h"

namespace {

using namespace qb::platform::cms;

class NoIdentities final : public RecipientIdentitySource {
 public:
  qb::Expected<IdentityList, CmsError> identities() const override { return IdentityList{}; }
};

// No system store and a fixed time: the same input always gives the same verdict.
const TrustEvaluator& evaluator() {
  static const auto made = [] {
    TrustConfiguration configuration;
    configuration.useSystemStore = false;
    configuration.verificationTime = 1'700'000'000;
    auto evaluator = TrustEvaluator::create(configuration);
    QB_FUZZ_CHECK(evaluator.has_value());
    return *evaluator;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const CmsLimits limits;
  auto message = decodeCmsMessage(bytes, limits);
  if (!message) {
    QB_FUZZ_CHECK(!message.error().message.empty());
    return 0;
  }
  QB_FUZZ_CHECK(message->certificates.size() <= limits.maxCertificates);
  QB_FUZZ_CHECK(message->signers.size() <= limits.maxSigners);
  if (const auto counts = countSignedData(bytes)) {
    // The outline sees every entry; the decoder keeps only the X.509 ones.
    QB_FUZZ_CHECK(counts->certificates >= message->certificates.size());
    QB_FUZZ_CHECK(counts->signers == message->signers.size());
  }
  // Certificates cross the seam as DER and must come back as the same certificate.
  for (const auto& certificate : message->certificates) {
    if (certificate.der().size() > kMaxCertificateBytes) continue;
    auto again = Certificate::fromDer(certificate.der());
    QB_FUZZ_CHECK(again.has_value() && *again == certificate);
    (void)certificate.emailAddresses();
    (void)certificate.commonName();
  }
  for (const auto& signer : message->signers) {
    QB_FUZZ_CHECK(signer.certificateIndex.has_value() == signer.certificate.has_value());
    QB_FUZZ_CHECK((signer.status == SignerStatus::SignerCertificateNotFound) ==
                  !signer.certificate.has_value());
    if (!signer.certificate) continue;
    QB_FUZZ_CHECK(*signer.certificateIndex < message->certificates.size());
    QB_FUZZ_CHECK(message->certificates[*signer.certificateIndex] == *signer.certificate);
    if (signer.status == SignerStatus::Valid) QB_FUZZ_CHECK(message->content.has_value());
    std::vector<Certificate> chain{*signer.certificate};
    chain.insert(chain.end(), message->certificates.begin(), message->certificates.end());
    for (auto policy : {TrustPolicy::BasicX509, TrustPolicy::SMime}) {
      auto evaluation = evaluator().evaluate(chain, policy);
      // With no anchors at all nothing can be trusted.
      QB_FUZZ_CHECK(!evaluation || !isTrusted(evaluation->result));
    }
  }
  if (message->kind == CmsKind::EnvelopedData) {
    auto plain = decryptEnvelopedData(bytes, NoIdentities());
    QB_FUZZ_CHECK(!plain.has_value());
    QB_FUZZ_CHECK(plain.error().status == CmsStatus::NoRecipientIdentity ||
                  plain.error().status == CmsStatus::TooManyRecipients);
  }
  return 0;
}
