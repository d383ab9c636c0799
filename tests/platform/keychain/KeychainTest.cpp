/*
 * Exercises the keychain from imported bytes to stored items, key use and message decryption.
 * Import data is decoded into items, the items are stored, and the returned references are used to
 * find, use or remove them. Tests open the keychain in a temporary root, often closing and
 * reopening it to see what really reached the disk. Scripted alerts stand in for the person who
 * would confirm a key's use, and an alert without a scripted answer counts as cancelled. Further
 * tests cover file ownership, another user's keychain and an import killed midway.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/cms/CmsMessage.h"
#include "platform/keychain/Keychain.h"
#include "support/ScriptedAlerts.h"
#include "support/TempRoot.h"
#include "support/TestPkcs12.h"
#include "support/TestSupport.h"

namespace qb::platform::keychain {
namespace {

using qb::testing::TempRoot;
using qb::testing::TestPki;

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The folder and the name "test" lead to keychains/test.sqlite and keychains/test.key, which the
// damage test below addresses directly. The owner is the running process.
KeychainLocation locationIn(const TempRoot& root) {
  return KeychainLocation{(root / "keychains").string(), "test", ::geteuid(), ::getegid(), ""};
}

// The flag true lets a first call create the keychain; later calls on the same root reopen it. A
// failure is recorded and gives a null pointer, so callers check it with ASSERT before use.
std::shared_ptr<Keychain> openIn(const TempRoot& root) {
  auto keychain = Keychain::open(locationIn(root), true);
  EXPECT_TRUE(keychain) << (keychain ? "" : keychain.error().message);
  return keychain ? *keychain : nullptr;
}

// Decodes without a format hint. On failure it records the error and returns no items, and the
// calling test goes on.
std::vector<DecodedItem> decoded(std::span<const std::uint8_t> bytes,
                                 const std::optional<std::string>& passphrase = std::nullopt) {
  auto items = decodeImportData(bytes, ImportFormat::Unknown, passphrase);
  EXPECT_TRUE(items) << (items ? "" : items.error().message);
  return items ? *items : std::vector<DecodedItem>{};
}

// An access object that trusts no program: every use has to be confirmed.
AccessObject trustingNobody() { return AccessObject::create("Test", {}); }

TEST(KeychainImportDecoding, RecognisesEachFormatFromTheData) {
  const auto& pki = TestPki::shared();
  const auto p12 = qb::testing::pkcs12Of(pki.rsaRecipient(), "secret", "Recipient");
  const std::string pkcs1 = qb::testing::certificateWithTraditionalKeyPem(pki.rsaRecipient());
  // The hint is only a hint: PEM marked as PKCS#12 must still come out as a certificate. A
  // certificate and its matching key become one Identity, whereas two certificates stay two items
  // in a chain.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ImportFormat hint;
    std::optional<std::string> passphrase;
    std::vector<ItemKind> kinds;
  } cases[] = {
      {"DER certificate", pki.root().der, ImportFormat::X509, {}, {ItemKind::Certificate}},
      {"PEM certificate (hint says PKCS#12)", qb::testing::bytesOf(pki.root().certificatePem),
       ImportFormat::Pkcs12, {}, {ItemKind::Certificate}},
      {"PEM certificate with PKCS#1 key", qb::testing::bytesOf(pkcs1), ImportFormat::X509, {},
       {ItemKind::Identity}},
      {"PEM chain", qb::testing::bytesOf(pki.root().certificatePem + pki.leaf().certificatePem),
       ImportFormat::X509, {}, {ItemKind::Certificate, ItemKind::Certificate}},
      {"PKCS#12", p12, ImportFormat::Pkcs12, "secret", {ItemKind::Identity}},
      {"bare PKCS#8 key", qb::testing::privateKeyDer(pki.leaf()), ImportFormat::Unknown, {},
       {ItemKind::PrivateKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = decodeImportData(c.bytes, c.hint, c.passphrase);
    ASSERT_TRUE(items) << items.error().message;
    std::vector<ItemKind> kinds;
    for (const auto& item : *items) kinds.push_back(item.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
  auto p12Items = decodeImportData(p12, ImportFormat::Pkcs12, std::string("secret"));
  ASSERT_TRUE(p12Items);
  // The label comes from the name given to the PKCS#12 container when it was built above.
  EXPECT_EQ(p12Items->front().label, "Recipient");
  EXPECT_EQ(p12Items->front().certificate->der(), pki.rsaRecipient().der);
}

TEST(KeychainImportDecoding, RefusesWhatItCannotOpen) {
  const auto& pki = TestPki::shared();
  const auto p12 = qb::testing::pkcs12Of(pki.leaf(), "secret");
  std::vector<std::uint8_t> truncated = pki.root().der;
  truncated.resize(truncated.size() / 2);
  // A missing passphrase has its own status, so a caller can tell "ask for one" from "the one
  // given was wrong". One byte over kMaxImportBytes must report TooLarge and not Decode, so the
  // size has to be judged before the content.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> passphrase;
    KeychainStatus status;
  } cases[] = {
      {"wrong passphrase", p12, "wrong", KeychainStatus::BadPassphrase},
      {"no passphrase", p12, std::nullopt, KeychainStatus::InteractionNotAllowed},
      {"truncated certificate", truncated, {}, KeychainStatus::Decode},
      {"text", qb::testing::bytesOf("hello"), {}, KeychainStatus::Decode},
      {"empty", {}, {}, KeychainStatus::Decode},
      {"armour without content", qb::testing::bytesOf("-----BEGIN CERTIFICATE-----\n"), {},
       KeychainStatus::Decode},
      {"too large", std::vector<std::uint8_t>(kMaxImportBytes + 1, 0x30), {},
       KeychainStatus::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = decodeImportData(c.bytes, ImportFormat::Unknown, c.passphrase);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().status, c.status) << items.error().message;
  }
}

TEST(Keychain, ReferencesStayValidAcrossReopeningAndAreNeverReused) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  // Declared outside the block because the references must outlive the keychain object that issued
  // them.
  PersistentRef certRef, keyRef;
  {
    auto keychain = openIn(root);
    ASSERT_TRUE(keychain);
    auto stored = keychain->store(decoded(qb::testing::pkcs12Of(pki.leaf(), "pw"), "pw"), {});
    ASSERT_TRUE(stored) << stored.error().message;
    // An identity is stored as one entry, but its certificate and its key each get a reference of
    // their own.
    ASSERT_EQ(stored->size(), 1u);
    certRef = stored->front().certificate->ref;
    keyRef = stored->front().key->ref;
  }
  auto keychain = openIn(root);
  ASSERT_TRUE(keychain);
  auto certificate = keychain->item(certRef);
  ASSERT_TRUE(certificate) << certificate.error().message;
  EXPECT_EQ(certificate->certificate->der(), pki.leaf().der);
  ASSERT_TRUE(keychain->item(keyRef));

  EXPECT_TRUE(*keychain->remove(certRef));
  // Removing an absent item succeeds with false; only looking it up is NotFound.
  EXPECT_FALSE(*keychain->remove(certRef));
  EXPECT_EQ(keychain->item(certRef).error().status, KeychainStatus::NotFound);
  auto again = keychain->store(decoded(pki.leaf().der), {});
  ASSERT_TRUE(again) << again.error().message;
  // The same certificate is stored again after its removal and must get a new reference, otherwise
  // an old reference would come back to life.
  EXPECT_NE(again->front().certificate->ref, certRef);

  // A reference names an item of its own keychain only.
  TempRoot other;
  auto elsewhere = openIn(other);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->item(keyRef).error().status, KeychainStatus::NotFound);
}

TEST(Keychain, ADuplicateStoresNothingAndIsFoundByIssuerAndSerial) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  auto keychain = openIn(root);
  ASSERT_TRUE(keychain);
  ASSERT_TRUE(keychain->store(decoded(pki.root().der), {}));
  // The chain holds a new certificate and the one already there: all of it or nothing.
  auto chain = keychain->store(
      decoded(qb::testing::bytesOf(pki.intermediate().certificatePem + pki.root().certificatePem)),
      {});
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().status, KeychainStatus::Duplicate);
  // The new intermediate comes first in the chain, so a store that saved items one by one would
  // leave two items here.
  EXPECT_EQ(keychain->items()->size(), 1u);

  auto root0 = *cms::Certificate::fromDer(pki.root().der);
  // The lookup uses values derived from the certificate itself, the normalized issuer and the
  // serial number, and must find it exactly once.
  auto found = keychain->findCertificates(normalizedIssuer(root0), serialNumber(root0));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().certificate->der(), pki.root().der);
}

TEST(Keychain, TheDatabaseHoldsNoKeyBytes) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  auto keychain = openIn(root);
  ASSERT_TRUE(keychain);
  ASSERT_TRUE(keychain->store(decoded(qb::testing::bytesOf(
                                  pki.rsaRecipient().certificatePem + pki.rsaRecipient().keyPem)),
                              {}));
  const auto database = qb::testing::readFile(keychain->databasePath());
  // Any 16-byte run of the private exponent would give the key away.
  const auto secret = qb::testing::rsaPrivateExponent(pki.rsaRecipient());
  // Guards against a check that passes because there is nothing to search for: 128 bytes give at
  // least eight runs.
  ASSERT_GE(secret.size(), 128u);
  // Runs start at 0, 16, 32 and so on. The bound keeps subspan in range, so a tail shorter than 16
  // bytes is not searched. A key stored whole would contain every one of these runs.
  for (std::size_t offset = 0; offset + 16 <= secret.size(); offset += 16) {
    const auto run = std::span(secret).subspan(offset, 16);
    EXPECT_EQ(std::search(database.begin(), database.end(), run.begin(), run.end()),
              database.end())
        << "secret key bytes at offset " << offset << " are in the database";
  }
}

TEST(Keychain, AKeyIsUsedOnlyByTrustedProgramsOrWithConsent) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  auto keychain = openIn(root);
  ASSERT_TRUE(keychain);
  const auto identity = decoded(qb::testing::pkcs12Of(pki.rsaRecipient(), "pw"), "pw");
  StoreOptions guarded;
  // With this access object even the program that stores the key has to ask, which makes the three
  // outcomes below testable.
  guarded.access = trustingNobody();
  auto stored = keychain->store(identity, guarded);
  ASSERT_TRUE(stored);
  const PersistentRef ref = stored->front().key->ref;

  {
    qb::testing::ScriptedAlerts alerts;  // nobody answers: cancelled
    auto key = keychain->useKey(ref, "sign");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, KeychainStatus::Cancelled);
    // One use asks exactly once, and the message must name both the identity and the program that
    // wants the key.
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_NE(alerts.shown()[0].message->find("Test Identity"), std::string::npos);
    EXPECT_NE(alerts.shown()[0].message->find(*callingProgram()), std::string::npos);
  }
  {
    // An explicit refusal gives AccessDenied, unlike the cancelled alert above.
    qb::testing::ScriptedAlerts alerts({qb::platform::alerts::kAlertAlternateResponse});
    EXPECT_EQ(keychain->useKey(ref, "sign").error().status, KeychainStatus::AccessDenied);
  }
  {
    // The same key was refused a moment ago, so this success shows that a refusal is not
    // remembered.
    qb::testing::ScriptedAlerts alerts({qb::platform::alerts::kAlertDefaultResponse});
    EXPECT_TRUE(keychain->useKey(ref, "sign"));
  }
  // Stored by this program with the default access: used without a word.
  TempRoot other;
  auto own = openIn(other);
  auto mine = own->store(identity, {});
  ASSERT_TRUE(mine);
  // No answer is scripted, so an unexpected alert would make the use fail as well as appear in
  // shown().
  qb::testing::ScriptedAlerts alerts;
  EXPECT_TRUE(own->useKey(mine->front().key->ref, "sign"));
  EXPECT_TRUE(alerts.shown().empty());
  EXPECT_EQ(own->identities("decrypt").identities.size(), 1u);
  // Not extractable: used, never handed out.
  EXPECT_EQ(own->exportKey(mine->front().key->ref, std::string("pw")).error().status,
            KeychainStatus::NotExtractable);
}

TEST(KeychainIdentitySource, DecryptsAndAsksOnlyAboutTheAddressedKey) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  {
    auto keychain = openIn(root);
    ASSERT_TRUE(keychain);
    StoreOptions guarded;
    guarded.access = trustingNobody();
    // Both keys ask before use and the EC identity is stored first, so a source that simply tried
    // its keys in order would show an alert for the wrong one.
    for (const auto* identity : {&pki.ecRecipient(), &pki.rsaRecipient()}) {
      ASSERT_TRUE(keychain->store(decoded(qb::testing::pkcs12Of(*identity, "pw"), "pw"), guarded));
    }
  }
  const std::string content = "<plist><string>secret</string></plist>";
  // Only the RSA identity is a recipient, so one alert is the right number.
  const auto message = pki.envelope(span(content), {&pki.rsaRecipient()});
  const KeychainIdentitySource source({locationIn(root)});
  {
    qb::testing::ScriptedAlerts alerts({qb::platform::alerts::kAlertDefaultResponse});
    auto plain = cms::decryptEnvelopedData(message, source);
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), content);
    EXPECT_EQ(alerts.shown().size(), 1u) << "a key the message is not addressed to was asked about";
  }
  // The source is the one that just decrypted with consent. It must ask again, so consent covers
  // one decryption and is not kept.
  qb::testing::ScriptedAlerts nobody;
  auto refused = cms::decryptEnvelopedData(message, source);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("nobody allowed"), std::string::npos)
      << refused.error().message;
}

TEST(Keychain, RefusesFilesOfAnotherOwnerOrOpenToOthersAndNeverRecreatesADamagedOne) {
  const auto& pki = TestPki::shared();
  const struct {
    const char* name;
    // A plain function pointer is enough because the damage functions capture nothing; the folder
    // is passed in.
    void (*damage)(const std::string& folder);
    KeychainStatus status;
  } cases[] = {
      {"database readable by all",
       [](const std::string& f) { ::chmod((f + "/test.sqlite").c_str(), 0644); },
       KeychainStatus::WrongOwnership},
      {"key file readable by the group",
       [](const std::string& f) { ::chmod((f + "/test.key").c_str(), 0640); },
       KeychainStatus::WrongOwnership},
      {"database of another user",
       [](const std::string& f) { ASSERT_EQ(::chown((f + "/test.sqlite").c_str(), 4242, -1), 0); },
       KeychainStatus::WrongOwnership},
      {"folder open to others", [](const std::string& f) { ::chmod(f.c_str(), 0755); },
       KeychainStatus::WrongOwnership},
      {"database overwritten",
       [](const std::string& f) {
         qb::testing::writeFile(f + "/test.sqlite", std::string(4096, 'x'));
       },
       KeychainStatus::Corrupt},
      {"key file missing", [](const std::string& f) { ::unlink((f + "/test.key").c_str()); },
       KeychainStatus::Corrupt},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs the super-user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    {
      auto keychain = openIn(root);
      ASSERT_TRUE(keychain);
      ASSERT_TRUE(keychain->store(decoded(pki.root().der), {}));
    }
    const std::string folder = locationIn(root).folder;
    c.damage(folder);
    // Read after the damage, so the later comparison shows that the refused open did not repair or
    // replace the database.
    const auto before = qb::testing::readFile(folder + "/test.sqlite");
    // Creation is allowed here on purpose: a damaged keychain must still be refused, not replaced
    // by an empty one.
    auto opened = Keychain::open(locationIn(root), true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, c.status) << opened.error().message;
    EXPECT_EQ(qb::testing::readFile(folder + "/test.sqlite"), before);
    // The condition matters only in the case whose key file was deleted, where no new key may
    // appear. In the other cases the file is still there and the name comparison makes the
    // expression false.
    EXPECT_FALSE(std::filesystem::exists(folder + "/test.key") &&
                 std::string(c.name) == "key file missing");
  }
}

TEST(Keychain, AUsersKeychainIsReachedWithThatUsersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "working on another user's keychain needs the super-user";
  TempRoot root;
  const uid_t user = 4711;
  // The user points the keychain's path into a folder only the super-user may write.
  std::filesystem::create_directories(root / "home/eve/.local/share");
  std::filesystem::create_directories(root / "protected");
  ::chmod((root / "protected").c_str(), 0700);
  // The test process could write to the protected folder itself, so an open that used its own
  // rights would follow this link and create files there.
  std::filesystem::create_symlink(root / "protected", root / "home/eve/.local/share/quorbis");
  // The user has to own these folders, otherwise the second open below could not create the
  // keychain with that user's rights.
  for (const char* path : {"home/eve", "home/eve/.local", "home/eve/.local/share"}) {
    ASSERT_EQ(::chown((root / path).c_str(), user, user), 0);
  }
  ::lchown((root / "home/eve/.local/share/quorbis").c_str(), user, user);
  const KeychainLocation location = Keychain::userLocation("/home/eve", user, user);
  auto opened = Keychain::open(location, true);
  EXPECT_FALSE(opened);
  // The failed open must leave nothing behind the link, not even an empty folder.
  EXPECT_TRUE(std::filesystem::is_empty(root / "protected"));

  // Without the link, the keychain is made and belongs to the user.
  std::filesystem::remove(root / "home/eve/.local/share/quorbis");
  auto made = Keychain::open(location, true);
  ASSERT_TRUE(made) << made.error().message;
  struct stat info {};
  ASSERT_EQ(::stat((*made)->databasePath().c_str(), &info), 0);
  // The process runs as the super-user, so this owner shows that the database was made on the
  // user's behalf.
  EXPECT_EQ(info.st_uid, user);
}

TEST(Keychain, AKilledImportLeavesTheKeychainConsistent) {
  TempRoot root;
  // Creates the keychain and closes it again before the fork, because an SQLite connection must
  // not be carried into a child process.
  ASSERT_TRUE(openIn(root));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit or the kill. Returning would run the rest of the test, and
  // the cleanup of root, a second time.
  if (child == 0) {
    ::close(pipeFds[0]);
    auto keychain = Keychain::open(locationIn(root), false);
    if (!keychain) ::_exit(1);
    for (int i = 0;; ++i) {
      // Each round needs a fresh identity, since storing the same one again would fail as a
      // duplicate.
      const std::string pem = qb::testing::freshSelfSignedPem("Identity " + std::to_string(i));
      auto items = decodeImportData(span(pem), ImportFormat::Unknown, std::nullopt);
      if (!items || !(*keychain)->store(*items, {})) ::_exit(2);
      const char done = 'x';
      // The byte is sent only after store has returned, so every byte the parent reads stands for
      // one finished import.
      if (::write(pipeFds[1], &done, 1) != 1) ::_exit(3);
    }
  }
  ::close(pipeFds[1]);
  char seen[3];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until three have arrived. The
  // parent has closed its own write end, so a child that dies early shows up as a read of 0
  // instead of an endless wait.
  while (got < sizeof seen) {
    const ssize_t n = ::read(pipeFds[0], seen + got, sizeof seen - got);
    ASSERT_GT(n, 0) << "the importing child ended early";
    got += static_cast<std::size_t>(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  // Waiting for the child makes sure it has ended and its file locks are gone before the keychain
  // is opened again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[0]);

  auto keychain = openIn(root);
  ASSERT_TRUE(keychain);
  EXPECT_EQ(*keychain->integrityCheck(), "ok");
  auto items = keychain->items();
  ASSERT_TRUE(items);
  // Three confirmed imports of a certificate and a key make six items. More may have been finished
  // before the kill, so this is a lower bound.
  ASSERT_GE(items->size(), 6u);
  std::size_t certificates = 0, keys = 0;
  for (const auto& item : *items) (item.kind == ItemKind::Certificate ? certificates : keys)++;
  // An import cut off between certificate and key would make the counts differ.
  EXPECT_EQ(certificates, keys) << "an identity was stored half";
  for (const auto& identity : keychain->identities("decrypt").identities) {
    EXPECT_FALSE(identity.certificate.der().empty());
  }
  // Equal counts alone could hide mismatched halves, so every certificate must also pair with its
  // key as an identity.
  EXPECT_EQ(keychain->identities("decrypt").identities.size(), certificates);
}

}  // namespace
}  // namespace qb::platform::keychain
