/*
 * Checks that a certificate parsed from DER gives back its bytes, names and mail addresses, that
 * equality follows the encoding, and that malformed input is refused with an error. The identities
 * come from one shared test PKI, whose own DER and common name serve as the expected values. Input
 * is accepted only when it is one whole certificate with nothing after it.
 */
#include "platform/cms/Certificate.h"

#include <gtest/gtest.h>

#include "CmsTestSupport.h"

namespace qb::platform::cms {
namespace {

using qb::testing::TestIdentity;
using qb::testing::TestPki;

struct NameCase {
  const char* name;
  // A pointer to a const member function, so a row can name an identity and the loop fetches it
  // from the shared PKI.
  const TestIdentity& (TestPki::*identity)() const;
  std::vector<std::string> emails;
};

TEST(Certificate, ReadsNamesAndAddresses) {
  const NameCase cases[] = {
      {"plain leaf", &TestPki::leaf, {}},
      {"S/MIME leaf", &TestPki::smimeLeaf, {"signer@example.org"}},
      {"TLS leaf with a mail SAN", &TestPki::tlsLeaf, {"web@example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestIdentity& identity = (TestPki::shared().*c.identity)();
    auto certificate = Certificate::fromDer(identity.der);
    ASSERT_TRUE(certificate) << certificate.error().message;
    EXPECT_EQ(certificate->der(), identity.der);
    EXPECT_EQ(certificate->commonName(), identity.commonName);
    EXPECT_EQ(certificate->emailAddresses(), c.emails);
    EXPECT_NE(certificate->subjectLine().find("CN=" + identity.commonName), std::string::npos);
  }
}

TEST(Certificate, EqualityIsByEncoding) {
  const auto& pki = TestPki::shared();
  auto a = Certificate::fromDer(pki.leaf().der);
  auto b = Certificate::fromDer(pki.leaf().der);
  auto other = Certificate::fromDer(pki.root().der);
  ASSERT_TRUE(a && b && other);
  // Both were parsed separately, so equality cannot come from being the same object.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *other);
}

TEST(Certificate, RejectsWhatIsNotExactlyOneCertificate) {
  const auto& der = TestPki::shared().leaf().der;
  // One byte too many and one too few around the same valid encoding show that the declared length
  // must match the input exactly.
  std::vector<std::uint8_t> trailing = der;
  trailing.push_back(0);
  const std::vector<std::uint8_t> truncated(der.begin(), der.end() - 1);
  // One byte above the limit, the smallest size that exceeds it.
  std::vector<std::uint8_t> huge(kMaxCertificateBytes + 1, 0x30);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {0x01, 0x02, 0x03}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"larger than the bound", huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificate = Certificate::fromDer(c.bytes);
    ASSERT_FALSE(certificate);
    EXPECT_EQ(certificate.error().status, CmsStatus::BadCertificate);
    EXPECT_FALSE(certificate.error().message.empty());
  }
}

}  // namespace
}  // namespace qb::platform::cms
