/*
 * Checks the CMS decoder on messages signed by a test PKI and on files stored in the source tree.
 * Two kinds of result are kept apart: a message that cannot be read or exceeds a limit makes
 * decodeCmsMessage return an error, while a readable message with a bad signature decodes and
 * reports the problem in that signer's status. Code that looks only at whether decoding succeeded
 * would therefore accept tampered content. The tests also compare the decoder's counts with those
 * of countSignedData and damage messages byte by byte.
 */
#include "platform/cms/CmsMessage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CmsTestSupport.h"
#include "platform/cms/BerScan.h"

namespace qb::platform::cms {
namespace {

using qb::testing::CmsEncoding;
using qb::testing::SignOptions;
using qb::testing::TestIdentity;
using qb::testing::TestPki;
using test::bytes;
using test::kProfile;

// Keeps the order of message.signers, so comparing the result with a list also checks which
// position has which status.
std::vector<SignerStatus> statusesOf(const CmsMessage& message) {
  std::vector<SignerStatus> statuses;
  for (const auto& signer : message.signers) statuses.push_back(signer.status);
  return statuses;
}

// Flips the byte at the first occurrence of `needle` in `message` (plus `offset`).
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> message, std::string_view needle,
                                  std::size_t offset = 0) {
  // The needle must occur in the message. Flipping one bit in place keeps the message size, so the
  // encoded lengths around the changed byte still hold.
  auto at = std::search(message.begin(), message.end(), needle.begin(), needle.end());
  EXPECT_NE(at, message.end());
  at[static_cast<std::ptrdiff_t>(offset)] ^= 0x01;
  return message;
}

struct SignedCase {
  const char* name;
  std::vector<const TestIdentity*> signers;
  SignOptions options;
  // Counts the certificates carried in the message, both the signers' own and the extra ones: a
  // leaf sent with its intermediate and root gives 3, and a left-out leaf with one intermediate
  // gives 1.
  std::size_t certificates;
  std::vector<SignerStatus> statuses;
};

TEST(CmsDecode, ChecksEachSignerOnItsOwn) {
  const auto& pki = TestPki::shared();
  const std::vector<SignedCase> cases = {
      {"one signer with its chain",
       {&pki.leaf()},
       {.extraCertificates = {&pki.intermediate(), &pki.root()}},
       3,
       {SignerStatus::Valid}},
      {"BER with indefinite lengths",
       {&pki.leaf()},
       {.encoding = CmsEncoding::IndefiniteBer},
       1,
       {SignerStatus::Valid}},
      {"no signed attributes",
       {&pki.leaf()},
       {.signedAttributes = false},
       1,
       {SignerStatus::Valid}},
      {"two signers",
       {&pki.leaf(), &pki.untrusted()},
       {},
       2,
       {SignerStatus::Valid, SignerStatus::Valid}},
      {"signer certificate left out",
       {&pki.leaf()},
       {.includeSignerCertificates = false, .extraCertificates = {&pki.intermediate()}},
       1,
       {SignerStatus::SignerCertificateNotFound}},
      {"certificates but no signer", {}, {.extraCertificates = {&pki.leaf()}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = pki.sign(bytes(kProfile), c.signers, c.options);
    if (c.options.encoding == CmsEncoding::IndefiniteBer) {
      // Byte 0 is the tag and byte 1 starts the length, where 0x80 means indefinite in BER.
      // Without this check the case could pass on a message with ordinary lengths and test nothing
      // new.
      ASSERT_EQ(message[1], 0x80) << "the generator did not write an indefinite length";
    }
    auto decoded = decodeCmsMessage(message);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->kind, CmsKind::SignedData);
    EXPECT_EQ(decoded->certificates.size(), c.certificates);
    EXPECT_EQ(statusesOf(*decoded), c.statuses);
    if (!c.signers.empty()) {
      ASSERT_TRUE(decoded->content.has_value());
      EXPECT_EQ(std::string(decoded->content->begin(), decoded->content->end()), kProfile);
    }
    // Signers are a DER SET, so they come back in encoding order, not in signing order.
    std::vector<std::vector<std::uint8_t>> expectedSigners, signers;
    for (const auto* identity : c.signers) expectedSigners.push_back(identity->der);
    for (const auto& signer : decoded->signers) {
      // There is no certificate to compare here. Skipping it leaves signers shorter than
      // expectedSigners, so the comparison after the loop is passed over for this case.
      if (signer.status == SignerStatus::SignerCertificateNotFound) {
        EXPECT_FALSE(signer.certificate.has_value());
        continue;
      }
      ASSERT_TRUE(signer.certificate.has_value() && signer.certificateIndex.has_value());
      // The index and the copy held by the signer must name the same entry of the message's
      // certificate list.
      EXPECT_EQ(decoded->certificates[*signer.certificateIndex], *signer.certificate);
      signers.push_back(signer.certificate->der());
    }
    if (signers.size() == expectedSigners.size()) {
      // Sorting both sides makes the comparison independent of the order in which the signers come
      // back.
      std::sort(signers.begin(), signers.end());
      std::sort(expectedSigners.begin(), expectedSigners.end());
      EXPECT_EQ(signers, expectedSigners);
    }
  }
}

TEST(CmsDecode, TamperingShowsInTheSignerStatus) {
  const auto& pki = TestPki::shared();
  const auto withAttributes = pki.sign(bytes(kProfile), {&pki.leaf()});
  const auto withoutAttributes =
      pki.sign(bytes(kProfile), {&pki.leaf()}, {.signedAttributes = false});
  auto badSignature = withAttributes;
  badSignature.back() ^= 0x01;  // the last byte of the only signature
  // Signed attributes hold a digest of the content, and the signature covers the attributes.
  // Changed content then fails on the digest, before the signature matters. Without attributes the
  // signature covers the content directly, so the same change can only show as an invalid
  // signature.
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    SignerStatus expected;
  } cases[] = {
      {"content changed", flipped(withAttributes, "Configuration"), SignerStatus::InvalidDigest},
      {"signature changed", badSignature, SignerStatus::InvalidSignature},
      {"content changed, no signed attributes", flipped(withoutAttributes, "Configuration"),
       SignerStatus::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCmsMessage(c.message);
    // Tampering does not make decoding fail, so the status below is the only sign of it.
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->signers.size(), 1u);
    EXPECT_EQ(decoded->signers[0].status, c.expected);
    EXPECT_FALSE(decoded->signers[0].detail.empty());
  }
}

TEST(CmsDecode, OnlyTheTamperedOfTwoSignersFails) {
  const auto& pki = TestPki::shared();
  auto message = pki.sign(bytes(kProfile), {&pki.leaf(), &pki.untrusted()});
  message.back() ^= 0x01;  // the second signer's signature comes last
  auto decoded = decodeCmsMessage(message);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Both signers would be Valid if untouched, so it does not matter which identity the encoding
  // order puts last; only the last position may fail.
  EXPECT_EQ(statusesOf(*decoded),
            (std::vector<SignerStatus>{SignerStatus::Valid, SignerStatus::InvalidSignature}));
}

TEST(CmsDecode, AnImpostorInTheCertificateSetDoesNotHideTheRealSigner) {
  const auto& pki = TestPki::shared();
  // The impostor takes index 0 and the real leaf index 1, with the signer's own copy left out so
  // that the leaf appears once. The expected index of 1 shows that the decoder did not settle for
  // the first candidate.
  const auto message =
      pki.sign(bytes(kProfile), {&pki.leaf()},
               {.includeSignerCertificates = false,
                .extraCertificateDer = {pki.impostorOf(pki.leaf()), pki.leaf().der}});
  auto decoded = decodeCmsMessage(message);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->signers.size(), 1u);
  EXPECT_EQ(decoded->signers[0].status, SignerStatus::Valid);
  EXPECT_EQ(decoded->signers[0].certificateIndex, 1u);
}

TEST(CmsDecode, RefusesWhatItCannotRead) {
  const auto& pki = TestPki::shared();
  const auto signedMessage = pki.sign(bytes(kProfile), {&pki.leaf()});
  // ContentInfo of type id-data: CMS, but neither signed nor enveloped.
  const std::vector<std::uint8_t> dataContent = {0x30, 0x11, 0x06, 0x09, 0x2a, 0x86, 0x48,
                                                 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01, 0xa0,
                                                 0x04, 0x04, 0x02, 0x68, 0x69};
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    CmsStatus expected;
  } cases[] = {
      {"empty", {}, CmsStatus::Malformed},
      {"a plain property list", {kProfile.begin(), kProfile.end()}, CmsStatus::Malformed},
      {"truncated", {signedMessage.begin(), signedMessage.end() - 10}, CmsStatus::Malformed},
      {"unsupported content type", dataContent, CmsStatus::UnsupportedContent},
      {"detached signature", pki.sign(bytes(kProfile), {&pki.leaf()}, {.detached = true}),
       CmsStatus::DetachedContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCmsMessage(c.message);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().status, c.expected) << decoded.error().message;
  }
  // The limit is one byte below the message's size, so a message that is otherwise readable is
  // refused for its size alone and with its own status instead of Malformed.
  auto small = decodeCmsMessage(signedMessage, {.maxMessageBytes = signedMessage.size() - 1});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().status, CmsStatus::InputTooLarge);
}

TEST(CmsDecode, EveryPrefixAndEveryFlipIsHandled) {
  const auto& pki = TestPki::shared();
  for (auto encoding : {CmsEncoding::Der, CmsEncoding::IndefiniteBer}) {
    const auto message = pki.sign(bytes(kProfile), {&pki.leaf()}, {.encoding = encoding});
    // The loop stops before the full length, so each input lacks at least one byte. In the
    // indefinite form, even a missing last byte of the end marker must count as truncation.
    for (std::size_t length = 0; length < message.size(); ++length) {
      auto decoded = decodeCmsMessage(std::span(message).first(length));
      EXPECT_FALSE(decoded) << "a prefix of " << length << " bytes decoded";
    }
    for (std::size_t at = 0; at < message.size(); ++at) {
      // Starting from a fresh copy keeps the damage to one byte per round. In a BER tag 0x20 is
      // the bit for constructed values, and in an ASCII letter it switches the case, so the flips
      // reach both structure and text.
      auto damaged = message;
      damaged[at] ^= 0x20;
      auto decoded = decodeCmsMessage(damaged);
      // A refusal or a message without signers is a fine outcome here. A flip may also leave the
      // signature valid, since a signature does not cover every byte of a CMS message, and the
      // check below deals with that.
      if (!decoded || decoded->signers.empty()) continue;
      // Whatever still verifies must carry exactly the content that was signed.
      if (decoded->signers[0].status == SignerStatus::Valid) {
        ASSERT_TRUE(decoded->content.has_value()) << "flip at " << at;
        EXPECT_EQ(std::string(decoded->content->begin(), decoded->content->end()), kProfile)
            << "flip at " << at;
      }
    }
  }
}

TEST(CmsDecode, BoundsTheCertificateCountBeforeVerifying) {
  const auto& pki = TestPki::shared();
  const auto three = pki.sign(bytes(kProfile), {&pki.leaf()},
                              {.extraCertificates = {&pki.intermediate(), &pki.root()}});
  // The limit is inclusive: leaf, intermediate and root make three certificates, which pass at 3
  // and are refused at 2.
  EXPECT_TRUE(decodeCmsMessage(three, {.maxCertificates = 3}));
  auto refused = decodeCmsMessage(three, {.maxCertificates = 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, CmsStatus::TooManyCertificates);

  const auto signedOnce = pki.sign(bytes(kProfile), {&pki.leaf()});
  // The same message with its certificate set at the bound is decoded and verified: the copies
  // only cost a parse. One more and it is refused from its outline.
  auto atTheBound = decodeCmsMessage(TestPki::withCertificateSetOf(signedOnce, 64));
  ASSERT_TRUE(atTheBound) << atTheBound.error().message;
  EXPECT_EQ(atTheBound->certificates.size(), 64u);
  // The certificate set is not covered by the signature, so padding it with copies leaves the
  // signer valid.
  EXPECT_EQ(atTheBound->signers.at(0).status, SignerStatus::Valid);
  auto flood = decodeCmsMessage(TestPki::withCertificateSetOf(signedOnce, 5000));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().status, CmsStatus::TooManyCertificates);
  // The error must name the full count, not just say that the limit was passed.
  EXPECT_NE(flood.error().message.find("5000"), std::string::npos) << flood.error().message;

  const auto twoSigners = pki.sign(bytes(kProfile), {&pki.leaf(), &pki.untrusted()});
  auto tooMany = decodeCmsMessage(twoSigners, {.maxSigners = 1});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().status, CmsStatus::TooManySigners);
}

// countSignedData and the decoder read the same bytes and must agree on the numbers, or a limit
// checked against one would be wrong for the other. The messages cover DER and indefinite lengths,
// no signers, and no certificates.
TEST(CmsDecode, TheOutlineCountsWhatTheDecoderFinds) {
  const auto& pki = TestPki::shared();
  const std::vector<std::vector<std::uint8_t>> messages = {
      pki.sign(bytes(kProfile), {&pki.leaf()}, {.extraCertificates = {&pki.intermediate()}}),
      pki.sign(bytes(kProfile), {&pki.leaf(), &pki.untrusted()},
               {.encoding = CmsEncoding::IndefiniteBer, .extraCertificates = {&pki.root()}}),
      pki.sign(bytes(kProfile), {}, {.extraCertificates = {&pki.leaf(), &pki.root()}}),
      pki.sign(bytes(kProfile), {&pki.leaf()}, {.includeSignerCertificates = false}),
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    auto decoded = decodeCmsMessage(messages[i]);
    ASSERT_TRUE(decoded) << decoded.error().message;
    auto counts = countSignedData(messages[i]);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->certificates, decoded->certificates.size());
    EXPECT_EQ(counts->signers, decoded->signers.size());
    EXPECT_EQ(counts->revocationLists, 0u);
    const auto& m = messages[i];
    // Half a message must give no counts at all, as a partial count could look like a small,
    // acceptable message.
    EXPECT_FALSE(countSignedData(std::span(m).first(m.size() / 2)).has_value());
  }
  // An enveloped message is readable CMS but has no signer or certificate counts of this kind, so
  // the result is empty and not zero.
  EXPECT_FALSE(countSignedData(pki.envelope(bytes(kProfile), {&pki.rsaRecipient()})));
}

// Messages made once with the openssl command line (the fuzz seeds), so the decoder is checked
// against another encoder than the one the other tests use.
TEST(CmsDecode, ReadsMessagesMadeByTheCommandLine) {
  using S = SignerStatus;
  // The stored signed messages with signers must contain exactly kProfile, because the loop
  // compares their content with it. Changing that text means making those files again. The content
  // is expected even where the signature is invalid or the signer's certificate is absent, so
  // having content says nothing about whether it verified.
  const struct {
    const char* file;
    CmsKind kind;
    std::size_t certificates;
    std::vector<SignerStatus> statuses;
  } cases[] = {
      {"signed.der", CmsKind::SignedData, 1, {S::Valid}},
      {"signed-indefinite.ber", CmsKind::SignedData, 1, {S::Valid}},
      {"no-signed-attributes.der", CmsKind::SignedData, 1, {S::Valid}},
      {"two-signers.der", CmsKind::SignedData, 2, {S::Valid, S::Valid}},
      {"signer-cert-absent.der", CmsKind::SignedData, 0, {S::SignerCertificateNotFound}},
      {"tampered-signature.der", CmsKind::SignedData, 1, {S::InvalidSignature}},
      {"certificates-only.der", CmsKind::SignedData, 1, {}},
      {"enveloped.der", CmsKind::EnvelopedData, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto message = qb::testing::readFile(std::filesystem::path(QUORBIS_SOURCE_DIR) /
                                               "fuzz/corpus/fuzz_cms_decode" / c.file);
    auto decoded = decodeCmsMessage(message);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->kind, c.kind);
    EXPECT_EQ(decoded->certificates.size(), c.certificates);
    EXPECT_EQ(statusesOf(*decoded), c.statuses);
    // The rows without signers skip the content check: one carries only certificates, and the
    // other is encrypted.
    if (!c.statuses.empty()) {
      ASSERT_TRUE(decoded->content.has_value());
      EXPECT_EQ(std::string(decoded->content->begin(), decoded->content->end()), kProfile);
    }
  }
}

TEST(CmsDecode, RecognisesEncryptedContent) {
  const auto& pki = TestPki::shared();
  auto decoded = decodeCmsMessage(pki.envelope(bytes(kProfile), {&pki.rsaRecipient()}));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->kind, CmsKind::EnvelopedData);
  // The decoder is given no key, so it can recognise the kind of message but has no plain content
  // to return. An empty optional keeps this apart from content of zero length.
  EXPECT_FALSE(decoded->content.has_value());
  EXPECT_TRUE(decoded->signers.empty());
}

}  // namespace
}  // namespace qb::platform::cms
