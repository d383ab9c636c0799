/*
 * Checks that encrypted CMS messages open with a matching identity from a folder, and that
 * failures come back as a status and a message instead of content. A test fills a temporary folder
 * with PEM files, has the shared test PKI build a message, and hands both to decryptEnvelopedData
 * through a FolderIdentitySource. File modes matter as much as file contents, because an identity
 * readable by everyone is refused. The last test looks at the folder listing itself, without a
 * message.
 */
#include <gtest/gtest.h>

#include "CmsTestSupport.h"
#include "platform/cms/CmsMessage.h"
#include "platform/cms/RecipientIdentitySource.h"

namespace qb::platform::cms {
namespace {

using qb::testing::TempDir;
using qb::testing::TestIdentity;
using qb::testing::TestPki;
using test::bytes;
using test::kProfile;

// Certificate and key go into one PEM file, which is what makes the file a usable identity. The
// default mode 0600 keeps the key to its owner; a test passes 0644 to have the file refused.
void addIdentity(const TempDir& dir, const std::string& name, const TestIdentity& identity,
                 mode_t mode = 0600) {
  test::writePrivateFile(dir / name, identity.certificatePem + identity.keyPem, mode);
}

// Compares length and bytes, so a truncated or padded plaintext does not pass. It also serves as
// the acceptance check handed to decryptEnvelopedData in the failure test.
bool isTheProfile(std::span<const std::uint8_t> content) {
  return std::string_view(reinterpret_cast<const char*>(content.data()), content.size()) ==
         kProfile;
}

TEST(EnvelopedData, DecryptsWithTheMatchingIdentity) {
  const auto& pki = TestPki::shared();
  const struct {
    const char* name;
    // A reference, because the choice of the other identity below compares addresses to see which
    // shared identity the case uses.
    const TestIdentity& recipient;
  } cases[] = {{"key transport (RSA)", pki.rsaRecipient()},
               {"key agreement (EC)", pki.ecRecipient()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The other identity comes first in folder order and must simply be passed over.
    addIdentity(dir, "a-other.pem",
                &c.recipient == &pki.rsaRecipient() ? pki.ecRecipient() : pki.rsaRecipient());
    addIdentity(dir, "b-recipient.pem", c.recipient);
    const auto message = pki.envelope(bytes(kProfile), {&c.recipient});
    auto plain = decryptEnvelopedData(message, FolderIdentitySource(dir.path().string()));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_TRUE(isTheProfile(*plain));
  }
}

TEST(EnvelopedData, FailsWithAStatusInsteadOfContent) {
  const auto& pki = TestPki::shared();
  const auto message = pki.envelope(bytes(kProfile), {&pki.rsaRecipient()});
  auto damaged = message;
  // The length stays the same and a single bit differs. A cipher mode without authentication can
  // turn such a change into wrong bytes without an error, which is why the loop below also passes
  // isTheProfile as a check.
  damaged[damaged.size() - 20] ^= 0x01;  // inside the last cipher blocks
  const struct {
    const char* name;
    std::vector<std::uint8_t> message;
    std::function<void(const TempDir&)> identities;
    CmsStatus expected;
    const char* says;
  } cases[] = {
      {"no identity folder", message, [](const TempDir&) {}, CmsStatus::NoRecipientIdentity,
       "no identity"},
      {"only another identity", message,
       [&](const TempDir& dir) { addIdentity(dir, "ec.pem", pki.ecRecipient()); },
       CmsStatus::NoRecipientIdentity, "no identity"},
      {"world-readable identity", message,
       [&](const TempDir& dir) { addIdentity(dir, "rsa.pem", pki.rsaRecipient(), 0644); },
       CmsStatus::NoRecipientIdentity, "readable by everyone"},
      {"key of another certificate", message,
       [&](const TempDir& dir) {
         // Mode 0600 rules out the permissions as the reason: the RSA certificate paired with the
         // EC key is what gets this file refused.
         test::writePrivateFile(dir / "mixed.pem",
                                pki.rsaRecipient().certificatePem + pki.ecRecipient().keyPem, 0600);
       },
       CmsStatus::NoRecipientIdentity, "does not belong"},
      {"damaged ciphertext", damaged,
       [&](const TempDir& dir) { addIdentity(dir, "rsa.pem", pki.rsaRecipient()); },
       CmsStatus::DecryptFailed, "could not be decrypted"},
      {"signed, not encrypted", pki.sign(bytes(kProfile), {&pki.leaf()}), [](const TempDir&) {},
       CmsStatus::NotEnveloped, "not encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.identities(dir);
    auto plain =
        decryptEnvelopedData(c.message, FolderIdentitySource(dir.path().string()), isTheProfile);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().status, c.expected) << plain.error().message;
    // Four cases share NoRecipientIdentity, so the message text has to show which reason applied.
    EXPECT_NE(plain.error().message.find(c.says), std::string::npos) << plain.error().message;
  }
}

TEST(EnvelopedData, TheCallersCheckHasTheLastWord) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  addIdentity(dir, "rsa.pem", pki.rsaRecipient());
  const auto message = pki.envelope(bytes(kProfile), {&pki.rsaRecipient()});
  // Message and identity fit each other, so the callback's false is the sole cause of failure. It
  // surfaces as DecryptFailed, the same status as damaged ciphertext.
  auto refused = decryptEnvelopedData(message, FolderIdentitySource(dir.path().string()),
                                      [](std::span<const std::uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, CmsStatus::DecryptFailed);
}

TEST(FolderIdentitySource, ListsUsableIdentitiesAndSaysWhyOthersAreNot) {
  const auto& pki = TestPki::shared();
  TempDir dir;
  addIdentity(dir, "good.pem", pki.rsaRecipient());
  addIdentity(dir, "open.pem", pki.ecRecipient(), 0644);
  // Private mode but no key, so the missing key is the reason for refusal and not the permissions.
  test::writePrivateFile(dir / "certificate-only.pem", pki.ecRecipient().certificatePem, 0600);
  auto list = FolderIdentitySource(dir.path().string()).identities();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->identities.size(), 1u);
  EXPECT_EQ(list->identities[0].certificate.der(), pki.rsaRecipient().der);
  ASSERT_EQ(list->refused.size(), 2u);
  // The indices rely on refusals being listed in name order: certificate-only.pem before open.pem.
  EXPECT_NE(list->refused[0].find("certificate-only.pem"), std::string::npos);
  EXPECT_NE(list->refused[1].find("open.pem"), std::string::npos);
}

}  // namespace
}  // namespace qb::platform::cms
