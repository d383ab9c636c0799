/*
 * These tests drive profile decoding end to end: a document is built as a dictionary, written as a
 * property list, optionally signed or enveloped with the test PKI, and handed to QBProfile. The
 * decoding call returns a dictionary of results and fills an error slot, while construction gives
 * null when it refuses the input, so several tests check both for the same bytes. Trust anchors
 * and recipient identities come from files under a temporary root. They must therefore be on disk
 * before the decoding or the first verification query that depends on them.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/log/SystemLog.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::TestIdentity;
using qb::testing::TestPki;

// Gives the bytes of a small unsigned XML profile with one payload. The signing tests use it as
// the content of their messages.
std::vector<std::uint8_t> documentBytes(Dictionary extra = {}) {
  Dictionary doc{{"PayloadUUID", "8D3A"},
                 {"PayloadIdentifier", "com.example.signed"},
                 {"PayloadType", "Configuration"},
                 {"PayloadDisplayName", "Signed"},
                 {"PayloadContent",
                  Array{Dictionary{{"PayloadType", "com.example.a"}, {"PayloadUUID", "P-1"}}}}};
  // Set after the defaults, so an entry whose key is already there takes the place of the default
  // value.
  for (const auto& entry : extra) doc.set(entry.key, entry.value);
  return qb::plist::writeXml(Value(std::move(doc))).value();
}

// A file-system root of its own per test, trusting the test PKI's root CA.
class ProfileDecoding : public testing::Test {
 protected:
  // Runs before the test body, so the root is already an anchor when a profile is first verified.
  // The untrusted identity gets no anchor here, and its chain therefore fails.
  void SetUp() override {
    const auto& pki = TestPki::shared();
    qb::testing::writeFile(root_ / "etc/quorbis/anchors/root.pem", pki.root().certificatePem);
  }

  // Puts the certificate and its private key into one PEM file, then narrows the mode to owner
  // read and write because the file holds a key. Call it before decoding: without an identity,
  // encrypted content ends in error -104.
  void installIdentity(const TestIdentity& identity) {
    const auto path = root_ / "etc/quorbis/identities/recipient.pem";
    qb::testing::writeFile(path, identity.certificatePem + identity.keyPem);
    ::chmod(path.c_str(), 0600);
  }

  // GoogleTest builds a new fixture object per test, so anchors and identities written by one test
  // are not seen by the next.
  qb::testing::TempRoot root_;
};

TEST_F(ProfileDecoding, PlainDocumentIsUnsignedWithoutCertificateRecords) {
  std::optional<JXError> error;
  auto decoded = QBProfile::decodeProfileData(documentBytes(), &error);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->find("profile"));
  EXPECT_EQ(*decoded->find("success"), Value(true));
  // For a plain document these keys are absent, not false or empty, so callers have to test for
  // presence.
  EXPECT_FALSE(decoded->find("certsInfo"));
  EXPECT_FALSE(decoded->find("encrypted"));

  auto profile = QBProfile::initWithData(documentBytes());
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(profile->userDataForKey("CMSCertificatesInfo"));
  // 0 is the state of an unsigned profile; the signed cases below expect 1 or 2.
  EXPECT_EQ(profile->verificationState(), 0);
  EXPECT_EQ(profile->signerName(), "");
}

// With no bytes at all there is no result dictionary, only the error. Unreadable but non-empty
// input is different: it still yields a dictionary, as the test with an existing error shows.
TEST_F(ProfileDecoding, EmptyInputIsAnUnsupportedFormat) {
  std::optional<JXError> error;
  EXPECT_FALSE(QBProfile::decodeProfileData({}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -100);
}

// One row of the signer table. Signers are given as functions of the PKI instead of pointers to
// identities, so building the static table does not touch the PKI; it is first needed when a test
// runs.
struct SignerCase {
  const char* name;
  std::vector<const TestIdentity*> (*signers)(const TestPki&);
  // Expected verification state: 1 when the chains of all signers hold, 2 when one of them fails.
  std::int32_t state;
  const TestIdentity* (*failing)(const TestPki&);  // the signer whose chain fails, or null
};

const SignerCase kSignerCases[] = {
    {"TrustedChain", [](const TestPki& p) { return std::vector{&p.leaf()}; }, 1,
     [](const TestPki&) -> const TestIdentity* { return nullptr; }},
    {"SmimeSigner", [](const TestPki& p) { return std::vector{&p.smimeLeaf()}; }, 1,
     [](const TestPki&) -> const TestIdentity* { return nullptr; }},
    {"UntrustedSigner", [](const TestPki& p) { return std::vector{&p.untrusted()}; }, 2,
     [](const TestPki& p) { return &p.untrusted(); }},
    {"OneOfTwoSignersUntrusted",
     [](const TestPki& p) {
       // The good signer comes first on purpose. A check that stopped at the first valid chain
       // would report 1 here instead of 2.
       return std::vector{&p.leaf(), &p.untrusted()};
     },
     2, [](const TestPki& p) { return &p.untrusted(); }},
};

// The record of `der` among the cert info records; records follow the message's certificate
// order, which need not be the order of the signers.
std::size_t recordIndexOf(const Array& records, const std::vector<std::uint8_t>& der) {
  // Compares whole DER encodings. The records must be dictionaries with a "CertData" entry, since
  // the lookups are dereferenced unchecked.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].asDictionary()->find("CertData")->asData()->toVector() == der) return i;
  }
  // No match gives the record count, which is one past the last valid index and so cannot equal
  // the index of a real record.
  return records.size();
}

// The name of the first signer record: the e-mail address of an S/MIME signer, else its CN.
std::string expectedSignerName(const TestPki& pki, const Array& records) {
  for (const Value& record : records) {
    const Dictionary& d = *record.asDictionary();
    // The presence of the key marks a signer; its value is not looked at.
    if (!d.find("IsSignerCert")) continue;
    const auto der = d.find("CertData")->asData()->toVector();
    // The record holds only the certificate, so the identity is found again by its DER bytes to
    // learn which name to expect.
    for (const TestIdentity* id : {&pki.leaf(), &pki.smimeLeaf(), &pki.untrusted()}) {
      if (id->der == der) return id == &pki.smimeLeaf() ? id->email : id->commonName;
    }
  }
  return "";
}

// The fixture already derives from testing::Test, so the parameter is mixed in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SignedProfiles : public ProfileDecoding, public testing::WithParamInterface<SignerCase> {};

TEST_P(SignedProfiles, VerificationStateFailedSignerAndName) {
  const auto& pki = TestPki::shared();
  const auto& row = GetParam();
  qb::testing::SignOptions options;
  // The intermediate travels inside the message because only the root is installed as an anchor.
  // It also adds one certificate record.
  options.extraCertificates = {&pki.intermediate()};
  const auto message = pki.sign(documentBytes(), row.signers(pki), options);

  std::optional<JXError> error;
  auto profile = QBProfile::initWithData(message, &error);
  ASSERT_NE(profile, nullptr) << (error ? error->JXVerboseDescription() : "");
  auto recordsValue = profile->userDataForKey("CMSCertificatesInfo");
  ASSERT_TRUE(recordsValue && recordsValue->isArray());
  const Array& records = *recordsValue->asArray();
  // One record per signer plus the intermediate: two signers give 3 records.
  EXPECT_EQ(records.size(), row.signers(pki).size() + 1);
  EXPECT_EQ(profile->verificationState(), row.state);
  // The expected name is worked out from the records, because with two signers it depends on which
  // of them the message lists first.
  EXPECT_EQ(profile->signerName(), expectedSignerName(pki, records));
  const TestIdentity* failing = row.failing(pki);
  auto failedData = profile->firstInvalidSignerCertificateData();
  if (failing == nullptr) {
    EXPECT_EQ(profile->indexOfFailedVerificationSigner(), QBProfile::kNoFailedSigner);
    EXPECT_FALSE(failedData);
  } else {
    // The index counts positions among the certificate records, not among the signers, so it must
    // be looked up by certificate.
    EXPECT_EQ(profile->indexOfFailedVerificationSigner(), recordIndexOf(records, failing->der));
    ASSERT_TRUE(failedData);
    EXPECT_EQ(failedData->toVector(), failing->der);
  }
}

// The row name becomes part of the test name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Signers, SignedProfiles, testing::ValuesIn(kSignerCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProfileDecoding, SmimeSignerIsNamedByAddress) {
  const auto& pki = TestPki::shared();
  // No intermediate is sent along here, and the name is still expected: it is read from the
  // signer's certificate.
  auto profile = QBProfile::initWithData(pki.sign(documentBytes(), {&pki.smimeLeaf()}));
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->signerName(), pki.smimeLeaf().email);
}

TEST_F(ProfileDecoding, StateIsComputedOnceAndCached) {
  const auto& pki = TestPki::shared();
  auto profile = QBProfile::initWithData(pki.sign(documentBytes(), {&pki.untrusted()}));
  ASSERT_NE(profile, nullptr);
  // This first call has to come before the new anchor is written, since it is what fixes the
  // result at 2 for this object.
  EXPECT_EQ(profile->verificationState(), 2);
  // Trusting the signer now changes nothing: the result was cached with the object.
  qb::testing::writeFile(root_ / "etc/quorbis/anchors/untrusted.pem",
                         pki.untrusted().certificatePem);
  EXPECT_EQ(profile->verificationState(), 2);
  // A new object made from the same content sees the added anchor and gives 1. This proves that
  // the anchor works and that the 2 above came from the cache.
  EXPECT_EQ(
      QBProfile::initWithData(pki.sign(documentBytes(), {&pki.untrusted()}))->verificationState(),
      1);
}

TEST_F(ProfileDecoding, TamperedSignatureIsSignatureInvalidWithoutProfile) {
  const auto& pki = TestPki::shared();
  auto message = pki.sign(documentBytes(), {&pki.leaf()});
  // One flipped bit keeps the length and the structure, so the message can still be parsed and
  // fails at the signature check.
  message[message.size() - 5] ^= 0x40;  // inside the signature value at the end
  std::optional<JXError> error;
  auto decoded = QBProfile::decodeProfileData(message, &error);
  ASSERT_TRUE(decoded);
  // A bad signature still returns a dictionary, but without the content, so a caller cannot pick
  // up a profile that failed verification.
  EXPECT_FALSE(decoded->find("profile"));
  EXPECT_EQ(*decoded->find("success"), Value(false));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "QBProfile");
  EXPECT_EQ(error->code(), -101);
  EXPECT_EQ(QBProfile::initWithData(message), nullptr);
}

TEST_F(ProfileDecoding, ContentThatIsNotAPropertyListGivesTheReadersError) {
  const auto& pki = TestPki::shared();
  const std::string text = "hello, not a property list";
  // The signature over this text is valid, so the failure can only arise when the content is read
  // as a property list.
  const auto message = pki.sign(qb::testing::bytesOf(text), {&pki.leaf()});
  std::optional<JXError> error;
  auto decoded = QBProfile::decodeProfileData(message, &error);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->find("profile"));
  ASSERT_TRUE(error);
  // The reader's error keeps its own domain and code instead of being replaced by one of
  // QBProfile's.
  EXPECT_EQ(error->domain(), "QBPropertyListErrorDomain");
  EXPECT_EQ(error->code(), 1);
  // The reader's own reason follows the codec's sentence.
  const std::string prefix = "The data is not a readable property list: ";
  const std::string description = error->localizedDescription();
  // If the description were shorter than the prefix, substr would return what there is and the
  // comparison would fail without throwing.
  EXPECT_EQ(description.substr(0, prefix.size()), prefix);
  EXPECT_GT(description.size(), prefix.size());
}

TEST_F(ProfileDecoding, ExistingErrorInTheSlotIsKept) {
  // The slot is filled before the call. Decoding garbage produces an error too, but the earlier
  // one has to survive.
  std::optional<JXError> error = JXError("Earlier", 5);
  auto decoded = QBProfile::decodeProfileData(qb::testing::bytesOf("garbage!"), &error);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(error->domain(), "Earlier");
}

TEST_F(ProfileDecoding, EncryptedPayloadsDecryptWithTheRecipientIdentity) {
  const auto& pki = TestPki::shared();
  const Array payloads{Dictionary{{"PayloadType", "com.example.secret"}, {"PayloadUUID", "S-1"}}};
  // The encrypted part is a property list of its own, holding just the payload array, written here
  // in binary form inside an XML document.
  const auto inner = qb::plist::writeBinary(Value(payloads)).value();
  const auto enveloped = pki.envelope(inner, {&pki.rsaRecipient()});
  Dictionary doc{{"PayloadUUID", "E-1"},
                 {"PayloadIdentifier", "com.example.encrypted"},
                 {"PayloadType", "Configuration"},
                 {"EncryptedPayloadContent", Data(std::span<const std::uint8_t>(enveloped))}};
  const auto bytes = qb::plist::writeXml(Value(doc)).value();

  {
    // No identity: the profile stays undecrypted and construction refuses it.
    qb::platform::LogCapture capture;
    std::optional<JXError> error;
    auto decoded = QBProfile::decodeProfileData(bytes, &error);
    ASSERT_TRUE(decoded);
    // The outer document is readable even though its payloads are not, so "profile" is present
    // together with "encrypted" true and "success" false.
    EXPECT_TRUE(decoded->find("profile"));
    EXPECT_EQ(*decoded->find("encrypted"), Value(true));
    EXPECT_EQ(*decoded->find("success"), Value(false));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -104);
    EXPECT_TRUE(capture.contains("Unable to decrypt encrypted profile"));
    EXPECT_EQ(QBProfile::initWithData(bytes), nullptr);
  }

  // Same bytes as before; the installed identity is the one thing that changes, so it alone
  // accounts for the different outcome.
  installIdentity(pki.rsaRecipient());
  auto profile = QBProfile::initWithData(bytes);
  ASSERT_NE(profile, nullptr);
  // Stays true after decryption, so the origin of the payloads can still be told.
  EXPECT_TRUE(profile->wasEncrypted());
  ASSERT_TRUE(profile->configurationItems());
  EXPECT_EQ(*profile->configurationItems(), payloads);
}

TEST_F(ProfileDecoding, DecryptedContentThatIsNotAnArrayIsRefused) {
  const auto& pki = TestPki::shared();
  // A dictionary is a valid property list, so decryption and reading both succeed and the type
  // check is what refuses it.
  const auto inner = qb::plist::writeBinary(Value(Dictionary{{"a", 1}})).value();
  const auto enveloped = pki.envelope(inner, {&pki.rsaRecipient()});
  installIdentity(pki.rsaRecipient());
  Dictionary doc{{"PayloadUUID", "E-2"},
                 {"PayloadIdentifier", "com.example.encrypted"},
                 {"EncryptedPayloadContent", Data(std::span<const std::uint8_t>(enveloped))}};
  qb::platform::LogCapture capture;
  std::optional<JXError> error;
  EXPECT_EQ(QBProfile::initWithData(qb::plist::writeXml(Value(doc)).value(), &error), nullptr);
  ASSERT_TRUE(error);
  // This is the same code as for a missing identity. The log message below tells the two causes
  // apart.
  EXPECT_EQ(error->code(), -104);
  EXPECT_TRUE(capture.contains("Result of decrypting 'EncryptedPayloadContent' was not an array"))
      << [&] {
           // Joins the captured log lines for the failure message; it is evaluated only if the
           // expectation fails.
           std::string all;
           for (const auto& r : capture.records()) all += r.message + "\n";
           return all;
         }();
}

TEST_F(ProfileDecoding, EncryptedContentMustBeEncrypted) {
  // A signed message in place of the encrypted one is not taken as decrypted payloads.
  const auto& pki = TestPki::shared();
  // The array is a well-formed payload list, so the refusal below is due to how it is wrapped, not
  // to what it holds.
  const Array payloads{Dictionary{{"PayloadType", "com.example.a"}, {"PayloadUUID", "S-2"}}};
  const auto signedPayloads =
      pki.sign(qb::plist::writeBinary(Value(payloads)).value(), {&pki.leaf()});
  Dictionary doc{{"PayloadUUID", "E-3"},
                 {"PayloadIdentifier", "com.example.encrypted"},
                 {"EncryptedPayloadContent", Data(std::span<const std::uint8_t>(signedPayloads))}};
  std::optional<JXError> error;
  EXPECT_EQ(QBProfile::initWithData(qb::plist::writeXml(Value(doc)).value(), &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -104);
}

TEST_F(ProfileDecoding, CertificateListPutsTheSignerFirstAndSkipsItsRecord) {
  const auto& pki = TestPki::shared();
  // Builds one certificate record. The signer key is left out when false, because its mere
  // presence is what marks a signer.
  auto record = [](const TestIdentity& id, bool signer) {
    Dictionary d{{"CertData", Data(std::span<const std::uint8_t>(id.der))}};
    if (signer) d.set("IsSignerCert", true);
    return Value(d);
  };
  // The leaf is put second so that moving it to the front is visible. The last record has empty
  // certificate data and must be dropped, leaving 2 of 3.
  const Array records{record(pki.intermediate(), false), record(pki.leaf(), true),
                      Value(Dictionary{{"CertData", Data()}})};
  // Without a signer the list keeps the order of the records.
  auto all = QBProfile::buildCertificateListFromSigners(&records, nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].toVector(), pki.intermediate().der);
  EXPECT_EQ(all[1].toVector(), pki.leaf().der);

  const Data leaf(std::span<const std::uint8_t>(pki.leaf().der));
  // With the leaf as signer it goes first, and its own record is then passed over. Otherwise it
  // would appear twice and the size would be 3.
  auto forLeaf = QBProfile::buildCertificateListFromSigners(&records, &leaf);
  ASSERT_EQ(forLeaf.size(), 2u);
  EXPECT_EQ(forLeaf[0].toVector(), pki.leaf().der);
  EXPECT_EQ(forLeaf[1].toVector(), pki.intermediate().der);

  // Certificates but no signer: unsigned.
  const Array unsignedRecords{record(pki.leaf(), false)};
  // Starts at 0, which is a valid record index, so the check below shows that the call really
  // writes the "no failed signer" value.
  std::uint64_t index = 0;
  EXPECT_EQ(QBProfile::calculateVerificationStateForCertificatesInfo(&unsignedRecords, &index), 0);
  EXPECT_EQ(index, QBProfile::kNoFailedSigner);
}

TEST_F(ProfileDecoding, SignerSummaryAndSmimeCheck) {
  const auto& pki = TestPki::shared();
  const Data smime(std::span<const std::uint8_t>(pki.smimeLeaf().der));
  const Data tls(std::span<const std::uint8_t>(pki.tlsLeaf().der));
  EXPECT_TRUE(CertificateIsSMIME(&smime));
  EXPECT_FALSE(CertificateIsSMIME(&tls));
  EXPECT_FALSE(CertificateIsSMIME(nullptr));
  // An S/MIME certificate is summed up by its e-mail address, another by its common name; a null
  // certificate gives no summary.
  EXPECT_EQ(QB_GetCertificateSignerSummary(&smime), pki.smimeLeaf().email);
  EXPECT_EQ(QB_GetCertificateSignerSummary(&tls), pki.tlsLeaf().commonName);
  EXPECT_FALSE(QB_GetCertificateSignerSummary(nullptr));
}

}  // namespace
