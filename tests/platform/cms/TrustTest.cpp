/*
 * Checks how a certificate chain is judged against a set of anchors: the trust result, the OpenSSL
 * verify error and the description meant for the log. A test typically prepares a configuration in
 * a temporary folder, creates an evaluator from it, turns PKI identities into certificates and
 * calls evaluate under a policy, sometimes with explicit anchors. Anchor files have to be in place
 * before the evaluator is created, since that is when the folders are read. The last two tests
 * move the file-system root instead and look at the standard places.
 */
#include "platform/cms/Trust.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "CmsTestSupport.h"
#include "platform/base/ScopedOverride.h"
#include "support/TempRoot.h"

namespace qb::platform::cms {
namespace {

using qb::testing::TempDir;
using qb::testing::TestIdentity;
using qb::testing::TestPki;

// Keeps the given order, which matters because the first entry is the certificate under test.
// ASSERT cannot be used in a function that returns a value, so an identity that does not parse is
// recorded as a failure and left out, and the list comes out shorter.
std::vector<Certificate> certificates(const std::vector<const TestIdentity*>& identities) {
  std::vector<Certificate> list;
  for (const auto* identity : identities) {
    auto certificate = Certificate::fromDer(identity->der);
    EXPECT_TRUE(certificate);
    if (certificate) list.push_back(std::move(*certificate));
  }
  return list;
}

// Returns null after recording the failure, so callers check for null before they go on. The
// streamed error text is evaluated only when the expectation fails, so error() is not called on a
// good result.
std::shared_ptr<const TrustEvaluator> evaluatorFor(const TrustConfiguration& configuration) {
  auto evaluator = TrustEvaluator::create(configuration);
  EXPECT_TRUE(evaluator) << evaluator.error().message;
  return evaluator ? *evaluator : nullptr;
}

struct TrustCase {
  const char* name;
  std::vector<const TestIdentity*> chain;  // the certificate under test, then intermediates
  TrustPolicy policy;
  TrustResult expected;
  // Cases that expect trust leave this out and get X509_V_OK.
  int verifyError = X509_V_OK;
};

TEST(TrustEvaluation, ResultsOverTheTestPki) {
  const auto& pki = TestPki::shared();
  const auto& leaf = pki.leaf();
  const auto& intermediate = pki.intermediate();
  // An ordinary anchor gives Unspecified; Proceed is left to user trust settings, tested below.
  // The TLS-server leaf fails under S/MIME but passes under the basic policy with the same chain,
  // so the purpose error stems from the policy. Without the intermediate the leaf's issuer cannot
  // be found, although the root is an anchor.
  const std::vector<TrustCase> cases = {
      {"chains to the anchor",
       {&leaf, &intermediate},
       TrustPolicy::BasicX509,
       TrustResult::Unspecified},
      {"intermediate missing",
       {&leaf},
       TrustPolicy::BasicX509,
       TrustResult::RecoverableTrustFailure,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"untrusted self-signed",
       {&pki.untrusted()},
       TrustPolicy::BasicX509,
       TrustResult::RecoverableTrustFailure,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"S/MIME leaf under S/MIME",
       {&pki.smimeLeaf(), &intermediate},
       TrustPolicy::SMime,
       TrustResult::Unspecified},
      {"plain leaf under S/MIME",
       {&leaf, &intermediate},
       TrustPolicy::SMime,
       TrustResult::Unspecified},
      {"TLS-server leaf under S/MIME",
       {&pki.tlsLeaf(), &intermediate},
       TrustPolicy::SMime,
       TrustResult::RecoverableTrustFailure,
       X509_V_ERR_INVALID_PURPOSE},
      {"TLS-server leaf under basic",
       {&pki.tlsLeaf(), &intermediate},
       TrustPolicy::BasicX509,
       TrustResult::Unspecified},
  };
  TempDir dir;
  // One evaluator serves the whole table, so a failed evaluation must leave nothing behind that
  // changes the next result.
  auto evaluator = evaluatorFor(test::isolatedConfiguration(dir));
  ASSERT_NE(evaluator, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = certificates(c.chain);
    auto evaluation = evaluator->evaluate(list, c.policy);
    ASSERT_TRUE(evaluation) << evaluation.error().message;
    EXPECT_EQ(evaluation->result, c.expected) << evaluation->description;
    EXPECT_EQ(evaluation->verifyError, c.verifyError) << evaluation->description;
    // Even on failure the reported chain starts with the certificate under test.
    EXPECT_EQ(evaluation->chain.front(), list.front());
    if (!isTrusted(c.expected)) {
      // The log line names the reason and the certificate it is about.
      EXPECT_NE(evaluation->description.find(X509_verify_cert_error_string(c.verifyError)),
                std::string::npos)
          << evaluation->description;
      EXPECT_NE(evaluation->description.find("CN="), std::string::npos);
    }
  }
}

TEST(TrustEvaluation, UserTrustSettingsGiveProceed) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  auto configuration = test::isolatedConfiguration(dir);
  qb::testing::writeFile(dir / "user-trust/untrusted.pem", pki.untrusted().certificatePem);
  // The leaf's chain would reach the configured root as well and give Unspecified. Expecting
  // Proceed shows that the user's setting for the intermediate takes precedence over the ordinary
  // anchor.
  qb::testing::writeFile(dir / "user-trust/intermediate.pem", pki.intermediate().certificatePem);
  auto evaluator = evaluatorFor(configuration);
  ASSERT_NE(evaluator, nullptr);
  for (const auto& chain :
       {certificates({&pki.untrusted()}), certificates({&pki.leaf(), &pki.intermediate()})}) {
    auto evaluation = evaluator->evaluate(chain, TrustPolicy::BasicX509);
    ASSERT_TRUE(evaluation);
    EXPECT_EQ(evaluation->result, TrustResult::Proceed) << evaluation->description;
  }
  // Explicit anchors replace the configured ones, user settings included.
  auto replaced = evaluator->evaluate(certificates({&pki.untrusted()}), TrustPolicy::BasicX509,
                                      certificates({&pki.root()}));
  ASSERT_TRUE(replaced);
  // The same certificate gave Proceed above. With the root as the sole anchor it is an unknown
  // self-signed certificate again.
  EXPECT_EQ(replaced->result, TrustResult::RecoverableTrustFailure);
}

TEST(TrustEvaluation, ACertificateAsItsOwnAnchorPassesOnItsUsageAlone) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  auto configuration = test::isolatedConfiguration(dir);
  // Takes the test root out of play, so that the certificate passed as its own anchor is the one
  // possible source of trust.
  configuration.anchorFolder.clear();
  auto evaluator = evaluatorFor(configuration);
  ASSERT_NE(evaluator, nullptr);
  const struct {
    const TestIdentity* identity;
    bool smime;
  } cases[] = {{&pki.smimeLeaf(), true}, {&pki.leaf(), true}, {&pki.tlsLeaf(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity->commonName);
    const auto self = certificates({c.identity});
    // The same list serves as chain and as anchors. The issuer is in neither, so trust has to end
    // at the leaf itself, and what remains to decide is whether its usage suits S/MIME.
    auto evaluation = evaluator->evaluate(self, TrustPolicy::SMime, self);
    ASSERT_TRUE(evaluation);
    EXPECT_EQ(isTrusted(evaluation->result), c.smime) << evaluation->description;
  }
}

TEST(TrustEvaluation, HonoursTheVerificationTimeAndTheChainDepth) {
  const auto& pki = TestPki::shared();
  const auto chain = certificates({&pki.leaf(), &pki.intermediate()});
  const std::int64_t now = std::time(nullptr);
  // The shifted times lie 60 * 24 * 3600 = 5184000 seconds, sixty days, from now, and the expected
  // errors hold as long as the test certificates are valid for less than that in both directions.
  // The depth counts intermediates between leaf and anchor: this chain has one, so 1 is enough and
  // 0 is one short.
  const struct {
    const char* name;
    // Without a value the chain is judged at the current time.
    std::optional<std::int64_t> time;
    std::size_t depth;
    TrustResult expected;
    int verifyError;
  } cases[] = {
      {"now", std::nullopt, kMaxChainDepth, TrustResult::Unspecified, X509_V_OK},
      {"after expiry", now + 60L * 24 * 3600, kMaxChainDepth, TrustResult::RecoverableTrustFailure,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"before validity", now - 60L * 24 * 3600, kMaxChainDepth,
       TrustResult::RecoverableTrustFailure, X509_V_ERR_CERT_NOT_YET_VALID},
      {"depth exactly enough", std::nullopt, 1, TrustResult::Unspecified, X509_V_OK},
      {"depth one short", std::nullopt, 0, TrustResult::RecoverableTrustFailure,
       X509_V_ERR_CERT_CHAIN_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto configuration = test::isolatedConfiguration(dir);
    // Time and depth belong to the configuration, so they are set before the evaluator is created,
    // and each case gets an evaluator of its own.
    configuration.verificationTime = c.time;
    configuration.maxChainDepth = c.depth;
    auto evaluator = evaluatorFor(configuration);
    ASSERT_NE(evaluator, nullptr);
    auto evaluation = evaluator->evaluate(chain, TrustPolicy::BasicX509);
    ASSERT_TRUE(evaluation);
    EXPECT_EQ(evaluation->result, c.expected) << evaluation->description;
    EXPECT_EQ(evaluation->verifyError, c.verifyError) << evaluation->description;
  }
}

TEST(TrustEvaluation, CertificatesOfferedAlongsideAreNeverAnchors) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  auto configuration = test::isolatedConfiguration(dir);
  // With no anchor folder and no system store, nothing is configured that could vouch for the
  // root.
  configuration.anchorFolder.clear();
  auto evaluator = evaluatorFor(configuration);
  ASSERT_NE(evaluator, nullptr);
  auto evaluation = evaluator->evaluate(
      certificates({&pki.leaf(), &pki.intermediate(), &pki.root()}), TrustPolicy::BasicX509);
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(evaluation->result, TrustResult::RecoverableTrustFailure);
  // The error shows that the chain was completed up to the self-signed root and refused there,
  // because the root came with the message's certificates and not from the anchors.
  EXPECT_EQ(evaluation->verifyError, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
}

TEST(TrustEvaluation, ReadsPemAndDerAnchorsAndSkipsJunk) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  // Built by hand instead of with isolatedConfiguration, which would add root.pem and let the
  // chain pass even if the DER file were not read.
  TrustConfiguration configuration;
  configuration.useSystemStore = false;
  configuration.anchorFolder = (dir / "anchors").string();
  // Built from an iterator range, so zero bytes in the DER do not cut the string short.
  const std::string der(pki.root().der.begin(), pki.root().der.end());
  qb::testing::writeFile(dir / "anchors/root.der", der);
  qb::testing::writeFile(dir / "anchors/notes.txt", "not a certificate");
  qb::testing::writeFile(dir / "anchors/.hidden", "ignored");
  auto evaluator = evaluatorFor(configuration);
  ASSERT_NE(evaluator, nullptr);
  // notes.txt is reported as skipped, while the dot file is passed over without being listed. A
  // junk file does not make the creation of the evaluator fail.
  ASSERT_EQ(evaluator->skippedFiles().size(), 1u);
  EXPECT_NE(evaluator->skippedFiles()[0].find("notes.txt"), std::string::npos);
  auto evaluation =
      evaluator->evaluate(certificates({&pki.leaf(), &pki.intermediate()}), TrustPolicy::BasicX509);
  ASSERT_TRUE(evaluation);
  // The DER file is the only source of the root here, so this result proves that it was loaded.
  EXPECT_EQ(evaluation->result, TrustResult::Unspecified) << evaluation->description;
}

TEST(TrustEvaluation, RefusesEmptyAndOversizedLists) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  auto evaluator = evaluatorFor(test::isolatedConfiguration(dir));
  ASSERT_NE(evaluator, nullptr);
  // An empty list is an error of the call and not a trust result, so there is no evaluation to
  // inspect.
  auto empty = evaluator->evaluate({}, TrustPolicy::BasicX509);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().status, CmsStatus::EmptyChain);
  // One more than the limit. Copies of a single leaf are enough, since the length of the list is
  // what counts, not how many different certificates it holds.
  const std::vector<Certificate> many(kMaxEvaluationCertificates + 1,
                                      certificates({&pki.leaf()}).front());
  auto tooMany = evaluator->evaluate(many, TrustPolicy::BasicX509);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().status, CmsStatus::TooManyCertificates);
}

TEST(TrustEvaluation, TheStandardPlacesAreUnderTheRootAndTheCallers) {
  const qb::testing::TempRoot root;
  // Both overrides must be in force before standard() is called. The 501 reappears as the last
  // part of the user-trust path; the 20 does not show up in either path.
  const ScopedOverride<CallerIdentity> caller(CallerIdentity{501, 20});
  const TrustConfiguration standard = TrustConfiguration::standard();
  EXPECT_EQ(standard.anchorFolder, (root / "etc/quorbis/anchors").string());
  EXPECT_EQ(standard.userTrustFolder, (root / "etc/quorbis/user-trust/501").string());
}

TEST(TrustEvaluation, TheSharedEvaluatorSeesNewAnchors) {
  const auto& pki = TestPki::shared();
  qb::testing::TempRoot dir;
  // The anchor folder exists but is empty, so the first evaluation has nothing to trust.
  std::filesystem::create_directories(dir / "etc/quorbis/anchors");
  const auto chain = certificates({&pki.leaf(), &pki.intermediate()});

  auto before = sharedTrustEvaluator();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ((*before)->configuration().anchorFolder, (dir / "etc/quorbis/anchors").string());
  auto untrusted = (*before)->evaluate(chain, TrustPolicy::BasicX509);
  ASSERT_TRUE(untrusted);
  // The chain is refused at first, so the later success can only come from the file written in
  // between.
  EXPECT_FALSE(isTrusted(untrusted->result));

  qb::testing::writeFile(dir / "etc/quorbis/anchors/root.pem", pki.root().certificatePem);
  auto after = sharedTrustEvaluator();
  ASSERT_TRUE(after);
  // The new file must lead to a different evaluator. A cached one that ignored changes in the
  // folder would fail here and would go on refusing the chain.
  EXPECT_NE(*after, *before);
  auto trusted = (*after)->evaluate(chain, TrustPolicy::BasicX509);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->result, TrustResult::Unspecified) << trusted->description;
}

}  // namespace
}  // namespace qb::platform::cms
