/*
 * Checks what importing a profile's certificate payloads leaves behind: the references handed
 * back, the items and access lists stored in the keychain, and the trust anchor files on disk.
 * Payload dictionaries are built by small helpers and passed to the import call; the returned
 * references are then looked up in a keychain opened separately, so a result is checked against
 * what was really stored. A second group of tests writes its own settings file and checks how a
 * bit map becomes a list of trusted programs. Everything runs on a temporary root, which has to
 * exist before the first keychain or anchor call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <filesystem>

#include "credentials/AccessLists.h"
#include "credentials/KeychainImport.h"
#include "platform/base/ScopedOverride.h"
#include "platform/keychain/Keychain.h"
#include "support/FakeUserDirectory.h"
#include "support/ScriptedAlerts.h"
#include "support/TempRoot.h"
#include "support/TestPkcs12.h"
#include "support/TestSupport.h"

namespace qb::credentials {
namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::TempRoot;
using qb::testing::TestPki;

// Serves both as the payload id expected back in import results and, in the trust anchor tests, as
// the stem of the anchor's file name.
constexpr std::string_view kUUID = "6A1D6C0E-5D2B-4E0A-9C55-0B3E9C1F7A21";

// Without a password the key is left out altogether rather than set to an empty string; the prompt
// cases below depend on that difference.
Dictionary certificatePayload(std::string_view type, std::vector<std::uint8_t> content,
                              std::optional<std::string> password = std::nullopt) {
  Dictionary payload{{"PayloadType", std::string(type)},
                     {"PayloadUUID", std::string(kUUID)},
                     {"PayloadIdentifier", "com.example.certificate"},
                     {"PayloadContent", Data(std::move(content))}};
  if (password) payload.set("Password", *password);
  return payload;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that has a result. When parsing fails the caller therefore gets null along with the
// recorded failure.
std::shared_ptr<QBProfile> profileWith(Array payloads) {
  Dictionary doc{{"PayloadUUID", "0D3C7A52-1F0E-4B8A-9D7E-2B7A1C5E4F60"},
                 {"PayloadIdentifier", "com.example.certificates"},
                 {"PayloadType", "Configuration"},
                 {"PayloadContent", std::move(payloads)}};
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  EXPECT_NE(profile, nullptr);
  return profile;
}

// Opens the keychain afresh instead of reusing the importer's handle, so the tests see what was
// stored. Gives null after recording a failure, which is why a caller asserts on the pointer
// before going on.
std::shared_ptr<keychain::Keychain> systemKeychain() {
  auto opened = keychain::Keychain::open(keychain::Keychain::systemLocation(), false);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  return opened ? *opened : nullptr;
}

// Sorted so that comparisons do not hang on the dictionary's order. Expected lists must therefore
// be written in byte order too, as in IdentityCertificate, IdentityPrivateKey, PayloadUUID.
std::vector<std::string> keysOf(const Dictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& entry : dictionary) keys.push_back(entry.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Imports the same identity twice. The first result names a certificate and a key; the second,
// finding both present, names just the certificate, under a different key and as an array.
TEST(ImportCertificatesForPayload, AnIdentityThenItsDuplicate) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  const Dictionary payload = certificatePayload("com.zorvane.security.pkcs12",
                                                qb::testing::pkcs12Of(pki.leaf(), "pw"), "pw");
  auto profile = profileWith({payload});
  std::optional<JXError> error;
  auto first = QB_ImportCertificatesForPayload(std::nullopt, profile, &payload, &error);
  ASSERT_TRUE(first) << (error ? error->localizedDescription() : "");
  EXPECT_FALSE(error);
  EXPECT_EQ(keysOf(*first),
            (std::vector<std::string>{"IdentityCertificate", "IdentityPrivateKey", "PayloadUUID"}));
  EXPECT_EQ(*first->getString("PayloadUUID"), kUUID);

  // The first call passed no user and this one passes the computer level. Both must reach the same
  // keychain, otherwise the second import would not meet a duplicate.
  auto second = QB_ImportCertificatesForPayload(std::string(kQBComputerLevel), profile, &payload,
                                                &error);
  ASSERT_TRUE(second);
  EXPECT_FALSE(error);
  EXPECT_EQ(keysOf(*second), (std::vector<std::string>{"Certificate", "PayloadUUID"}));
  const Array* certificates = second->getArray("Certificate");
  ASSERT_EQ(certificates->size(), 1u);
  // Equal references show that the duplicate was resolved to the item already stored and not to a
  // new copy.
  EXPECT_EQ(*(*certificates)[0].asData(), *first->find("IdentityCertificate")->asData());

  auto keychain = systemKeychain();
  ASSERT_TRUE(keychain);
  // One certificate and one private key: the count after two imports is still that of one.
  EXPECT_EQ(keychain->items()->size(), 2u);
  // A password-protected identity of a profile without special payloads: the key's list is the
  // one of bits 1, 2 and 4, without the prompt bit.
  const Data& keyRef = *first->find("IdentityPrivateKey")->asData();
  // The span only borrows the bytes held by the first result, so that dictionary has to stay alive
  // during the lookup.
  auto key = keychain->item(std::span(keyRef.data(), keyRef.size()));
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->access);
  EXPECT_EQ(key->access->title, "Quorbis");
  const auto* decrypt = key->access->entriesFor(keychain::kAuthorizationDecrypt).front();
  EXPECT_EQ(decrypt->promptSelector & keychain::kPromptRequirePassphrase, 0);
  // A map of 0 gives the profile, 802.1X and VPN lists together, as the first case of
  // BitsChooseTheTrustedApplications shows, so it serves as the expected value for bits 1, 2 and 4
  // combined.
  EXPECT_EQ(*decrypt->applications, *AccessPathsFromBitMap(0));
  EXPECT_FALSE(key->extractable);
}

// Runs each payload on an empty root and compares four things: the result's keys, the error code,
// the number of passphrase prompts and the number of items stored. A failure has to leave zero
// items, so an import that stops halfway is caught as well.
TEST(ImportCertificatesForPayload, CertificatesAndPassphrasesAndFailures) {
  const auto& pki = TestPki::shared();
  const auto p12 = qb::testing::pkcs12Of(pki.rsaRecipient(), "right");
  Dictionary stringContent = certificatePayload("com.zorvane.security.root", {});
  // Replaces the data value the helper put there with a string, so the import fails on the value's
  // type before any certificate is parsed.
  stringContent.set("PayloadContent", "not data");
  const struct {
    const char* name;
    Dictionary payload;
    // An empty optional inside the list is a cancelled prompt, while an empty list means no prompt
    // is expected. The list's length is compared with the number of prompts shown.
    std::vector<std::optional<std::string>> secrets;  // what the passphrase prompt answers
    std::vector<std::string> keys;                    // of the result; empty: none
    // Zero together with empty keys is a valid combination: the last case, a type the importer
    // does not handle, yields no result and no error either.
    std::int64_t error;                               // 0: none
    // A bare certificate counts as 1 and an identity as 2, its certificate and its key.
    std::size_t stored;
  } cases[] = {
      {"root certificate", certificatePayload("com.zorvane.security.root", pki.root().der), {},
       {"Certificate", "PayloadUUID"}, 0, 1},
      {"PEM payload", certificatePayload("com.zorvane.security.pem",
                                         qb::testing::bytesOf(pki.root().certificatePem)),
       {}, {"Certificate", "PayloadUUID"}, 0, 1},
      {"PKCS#1 payload",
       certificatePayload("com.zorvane.security.pkcs1",
                          qb::testing::bytesOf(qb::testing::certificateWithTraditionalKeyPem(
                              pki.rsaRecipient()))),
       {}, {"IdentityCertificate", "IdentityPrivateKey", "PayloadUUID"}, 0, 2},
      {"no password, prompt answered", certificatePayload("com.zorvane.security.pkcs12", p12),
       {"right"}, {"IdentityCertificate", "IdentityPrivateKey", "PayloadUUID"}, 0, 2},
      {"no password, prompt cancelled", certificatePayload("com.zorvane.security.pkcs12", p12),
       {std::nullopt}, {}, kProfilePluginErrorDomain_CertificateUserInteractionError, 0},
      {"wrong password", certificatePayload("com.zorvane.security.pkcs12", p12, "wrong"), {}, {},
       kProfilePluginErrorDomain_CertificatePasswordError, 0},
      {"content not data", stringContent, {}, {}, -50, 0},
      {"garbage", certificatePayload("com.zorvane.security.root", qb::testing::bytesOf("junk")),
       {}, {}, kProfilePluginErrorDomain_CertificateImportError, 0},
      {"type outside the table", certificatePayload("com.example.other", pki.root().der), {}, {},
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop so that the stored count starts from zero; with a shared root, the root
    // certificate of the first case would turn the PEM case into a duplicate.
    TempRoot root;
    qb::testing::ScriptedAlerts alerts;
    for (const auto& secret : c.secrets) alerts.pushSecret(secret);
    std::optional<JXError> error;
    auto result = QB_ImportCertificatesForPayload(std::nullopt, nullptr, &c.payload, &error);
    if (c.keys.empty()) {
      EXPECT_FALSE(result);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(keysOf(*result), c.keys);
    }
    // A missing error is read as 0, which lets successes and failures share one comparison.
    EXPECT_EQ(error ? error->code() : 0, c.error);
    if (error) {
      EXPECT_EQ(error->domain(), kConfigProfilePluginDomain);
    }
    // Also covers the wrong password case: it scripts no answers, so a password given in the
    // payload that fails must end the import without a prompt.
    EXPECT_EQ(alerts.secretsAsked().size(), c.secrets.size());
    for (const auto& asked : alerts.secretsAsked()) EXPECT_EQ(asked.prompt, "Enter your password:");
    // This open has to succeed for the failing cases too, where nothing was stored and the
    // expected count is 0.
    auto keychain = keychain::Keychain::open(keychain::Keychain::systemLocation(), true);
    ASSERT_TRUE(keychain);
    EXPECT_EQ((*keychain)->items()->size(), c.stored) << "a failed import left items behind";
  }
}

// Two halves: the first calls the lower-level import directly to choose the bits, here 1 | 16 =
// 17; the second goes through the payload call with user interaction switched off.
TEST(ImportKeychainData, Bit16MakesTheKeyExtractableAndForbiddenInteractionIsNotAsked) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  const auto p12 = qb::testing::pkcs12Of(pki.leaf(), "pw");
  const std::string password = "pw";
  auto keychain = defaultKeychain(true, std::nullopt);
  ASSERT_TRUE(keychain);
  std::optional<Dictionary> references;
  ASSERT_EQ(ImportKeychainData(keychain->get(), p12, "com.zorvane.security.pkcs12", nullptr,
                               &password, nullptr, 1 | 16, &references, nullptr),
            0);
  ASSERT_TRUE(references);
  // The payload id is missing at this level, whereas results of QB_ImportCertificatesForPayload
  // carry it.
  EXPECT_EQ(references->find("PayloadUUID"), nullptr);
  const Data& keyRef = *references->find("IdentityPrivateKey")->asData();
  const auto ref = std::span(keyRef.data(), keyRef.size());
  EXPECT_TRUE((*keychain)->item(ref)->extractable);
  // Sensitive as well: it leaves only wrapped under a passphrase.
  EXPECT_FALSE((*keychain)->exportKey(ref, std::nullopt));
  EXPECT_TRUE((*keychain)->exportKey(ref, std::string("wrap")));

  TempRoot other;
  qb::testing::ScriptedAlerts alerts;
  // The right passphrase is queued on purpose: if the importer asked despite the ban, the import
  // would succeed and the test would fail.
  alerts.pushSecret("pw");
  const bool previous = setUserInteractionAllowed(false);
  const Dictionary payload = certificatePayload("com.zorvane.security.pkcs12", p12);
  std::optional<JXError> error;
  EXPECT_FALSE(QB_ImportCertificatesForPayload(std::nullopt, nullptr, &payload, &error));
  // Restored before the assertion that can leave the test early, because the setting outlives this
  // test and would silence prompts in later ones.
  setUserInteractionAllowed(previous);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kProfilePluginErrorDomain_CertificateUserInteractionError);
  EXPECT_TRUE(alerts.secretsAsked().empty());
}

// A keychain that cannot be read must produce an error and not be replaced by a new one, since
// replacing it would destroy whatever could still be recovered from it.
TEST(ImportCertificatesForPayload, ADamagedKeychainIsReportedAndLeftAsItIs) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  // Creates the folder and a valid database first, so that the overwrite below hits a file the
  // importer will open.
  ASSERT_TRUE(defaultKeychain(true, std::nullopt));
  const std::string database = keychain::Keychain::systemLocation().folder + "/System.sqlite";
  // 8192 bytes of 'x' lack the header every SQLite database starts with, so the file cannot be
  // opened as one.
  qb::testing::writeFile(database, std::string(8192, 'x'));
  const Dictionary payload = certificatePayload("com.zorvane.security.root", pki.root().der);
  std::optional<JXError> error;
  EXPECT_FALSE(QB_ImportCertificatesForPayload(std::nullopt, nullptr, &payload, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -300);
  // Comparing the whole content shows that the failed import neither repaired, truncated nor
  // recreated the file.
  EXPECT_EQ(qb::testing::readFile(database), qb::testing::bytesOf(std::string(8192, 'x')));
  EXPECT_FALSE(QB_CopyKeychainItems(std::nullopt, &error));
}

// The payload flag must override the bits derived from the profile, so the profile also holds a
// VPN payload, which would otherwise give the key a limited list of programs.
TEST(ImportCertificatesForPayload, AllowAllAppsAccessLetsAnyProgramDecrypt) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  Dictionary payload = certificatePayload("com.zorvane.security.pkcs12",
                                          qb::testing::pkcs12Of(pki.leaf(), "pw"), "pw");
  payload.set("AllowAllAppsAccess", true);
  // A VPN profile: the allow-all access wins over whatever the other bits say.
  auto profile = profileWith(
      {payload, Dictionary{{"PayloadType", "com.zorvane.vpn.managed"}, {"PayloadUUID", "V"}}});
  auto result = QB_ImportCertificatesForPayload(std::nullopt, profile, &payload, nullptr);
  ASSERT_TRUE(result);
  const Data& keyRef = *result->find("IdentityPrivateKey")->asData();
  auto key = systemKeychain()->item(std::span(keyRef.data(), keyRef.size()));
  ASSERT_TRUE(key);
  const auto* decrypt = key->access->entriesFor(keychain::kAuthorizationDecrypt).front();
  // An absent list stands for any program. That differs from an empty list, which would name no
  // program at all, so the test looks at the optional itself and not at its size.
  EXPECT_FALSE(decrypt->applications.has_value());
  EXPECT_EQ(decrypt->description, "Allow All");
  EXPECT_EQ(decrypt->promptSelector, 0);
}

// Needs the super-user because the files are created by this process and must end up owned by
// another uid.
TEST(ImportCertificatesForPayload, AUserProfileGoesToThatUsersOwnKeychain) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a keychain to a user needs the super-user";
  TempRoot root;
  qb::testing::FakeUserDirectory directory;
  auto alice = qb::testing::FakeUserDirectory::makeUser("alice", 4321, 4321);
  directory.addUser(alice);
  // Replaces the user directory until the end of the scope. The fake is declared earlier and so
  // destroyed later, which keeps the override from pointing at a dead object.
  qb::platform::ScopedOverride<qb::platform::UserDirectory> useDirectory(directory);
  const auto& pki = TestPki::shared();
  const Dictionary payload = certificatePayload("com.zorvane.security.root", pki.root().der);
  std::optional<JXError> error;
  ASSERT_TRUE(QB_ImportCertificatesForPayload(alice.generatedUID, nullptr, &payload, &error));
  const auto location = keychain::Keychain::userLocation(alice.homeDirectory, 4321, 4321);
  // The folder is checked along with the database and key file: a private file in a folder owned
  // by someone else could still be renamed or removed.
  for (const std::string& file : {location.folder + "/login.sqlite", location.folder + "/login.key",
                                  location.folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_uid, 4321u) << file;
    // 077 covers all group and other permission bits: mode 0600 gives 0 and passes, while 0644
    // gives 044 and fails.
    EXPECT_EQ(info.st_mode & 077, 0u) << file;
  }
  // A user's import must not even create the system keychain's folder.
  EXPECT_FALSE(std::filesystem::exists(keychain::Keychain::systemLocation().folder));
  auto listed = QB_CopyKeychainItems(alice.generatedUID, &error);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*(*listed)[0].asDictionary()->getString("Kind"), "certificate");
}

// Executables in the root for every program the settings name, so the lists are the same on any
// machine; one VPN program is left out to show a missing path only drops its own entry.
class AccessListTest : public ::testing::Test {
 protected:
  // Writes the settings file that the access list code reads, so this has to finish before a test
  // asks for a list. Nothing is started; the programs only need to exist as executable files.
  void SetUp() override {
    Dictionary programs;
    auto program = [&](const std::string& name) {
      const std::string path = (root_ / "programs" / name).string();
      std::filesystem::create_directories(root_ / "programs");
      qb::testing::writeFile(path, "#!/bin/sh\n");
      ::chmod(path.c_str(), 0755);
      return path;
    };
    programs.set("ProfilePrograms", Array{program("manager"), program("mdm-client")});
    // The returned path is dropped because the settings name this program in two parts, the bundle
    // folder and the resource inside it. The file itself must still exist.
    program("dot1x-client");
    programs.set("Dot1XBundle", (root_ / "programs").string());
    programs.set("Dot1XClientResource", "dot1x-client");
    programs.set("Dot1XPrograms", Array{program("menu-bar")});
    programs.set("WirelessGroup", "Wireless");
    Array vpn;
    for (int i = 1; i <= 9; ++i) {
      const std::string name = "vpn" + std::to_string(i);
      // For i = 5 the path is listed but no file is made, so vpn5 must be missing from the
      // expected lists while its neighbours stay.
      vpn.emplace_back(i == 5 ? (root_ / "programs" / name).string() : program(name));
    }
    programs.set("VPNPrograms", vpn);
    // The index counts from 0, so element 7 is vpn8, the name that turns up in the expected change
    // lists.
    programs.set("VPNHelper", *vpn[7].asString());
    programs.set("NetworkAuthenticationGroup", "NetAuth");
    std::filesystem::create_directories(root_ / "etc/quorbis");
    auto bytes = qb::plist::writeXml(Dictionary{{"AccessPrograms", programs}});
    ASSERT_TRUE(bytes);
    qb::testing::writeFile(root_ / "etc/quorbis/keychain.plist",
                           std::string(bytes->begin(), bytes->end()));
    ::chmod((root_ / "etc/quorbis/keychain.plist").c_str(), 0644);
  }

  // Reduces applications to short labels that do not depend on the temporary root's path. The
  // running program is matched by its full path first and becomes "self"; other paths keep only
  // their file name.
  static std::vector<std::string> names(const std::vector<TrustedApplication>& apps) {
    const std::string self = *keychain::callingProgram();
    std::vector<std::string> out;
    for (const auto& app : apps) {
      switch (app.kind) {
        case TrustedApplication::Kind::Path:
          out.push_back(app.value == self ? "self"
                                          : std::filesystem::path(app.value).filename().string());
          break;
        case TrustedApplication::Kind::Group: out.push_back("group:" + app.value); break;
        case TrustedApplication::Kind::Requirement: out.push_back("req:" + app.description); break;
      }
    }
    return out;
  }

  TempRoot root_;
};

// Each bit adds one list: 1 the profile programs, 2 the VPN ones, 4 the 802.1X ones, 32 a
// requirement entry; 0 gives the first three together. The order is fixed, and the running program
// comes first whichever bits are set.
TEST_F(AccessListTest, BitsChooseTheTrustedApplications) {
  const std::vector<std::string> profile = {"manager", "mdm-client", "group:Quorbis"};
  const std::vector<std::string> dot1x = {"dot1x-client", "menu-bar", "group:Wireless"};
  const std::vector<std::string> vpn = {"vpn1", "vpn2", "vpn3", "vpn4", "vpn6",
                                        "vpn7", "vpn8", "vpn9", "group:NetAuth"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out{"self"};
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const struct {
    std::uint32_t bits;
    std::vector<std::string> apps;
    // Programs trusted to change the access list: the Quorbis group in each case, plus the VPN
    // helper when the VPN list is included, as with 0 and 1 | 2.
    std::vector<std::string> change;
  } cases[] = {
      {0, join({profile, dot1x, vpn}), {"group:Quorbis", "vpn8"}},
      {1 | 32, join({profile, {"req:Accounts Clients"}}), {"group:Quorbis"}},
      {1 | 2, join({profile, vpn}), {"group:Quorbis", "vpn8"}},
      {1 | 4, join({profile, dot1x}), {"group:Quorbis"}},
      {4, join({dot1x}), {"group:Quorbis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits));
    EXPECT_EQ(names(*AccessPathsFromBitMap(c.bits)), c.apps);
    EXPECT_EQ(names(AccessPathsForChangeACL(c.bits)), c.change);
    auto access = SetImportKeychainAccessList(c.bits);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->title, "Quorbis");
    const auto* decrypt = access->entriesFor(keychain::kAuthorizationDecrypt).front();
    EXPECT_EQ(names(*decrypt->applications), c.apps);
    EXPECT_EQ(decrypt->promptSelector & keychain::kPromptRequirePassphrase, 0);
    const auto* change = access->entriesFor(keychain::kAuthorizationChangeAcl).front();
    // The stored entry holds the change list followed by the decrypt list, with repeats kept. For
    // 1 | 2 that is 2 + 13 = 15 entries, with vpn8 and the Quorbis group appearing twice.
    std::vector<std::string> expected = c.change;
    expected.insert(expected.end(), c.apps.begin(), c.apps.end());
    EXPECT_EQ(names(*change->applications), expected);
  }
}

TEST_F(AccessListTest, AProfileAnswersWhichApplicationsItsItemsWouldTrust) {
  auto vpnProfile = profileWith(
      {Dictionary{{"PayloadType", "com.zorvane.vpn.managed"}, {"PayloadUUID", "V"}}});
  EXPECT_EQ(names(vpnProfile->getTrustedAppsForPayloadKeychainItem(nullptr)),
            names(*AccessPathsFromBitMap(1 | 2)));
  // Both sides above come from the code under test, so the fixed count guards against two equally
  // wrong lists: 1 for self, 3 for the profile list and 9 for VPN, which is 8 programs and a
  // group.
  EXPECT_EQ(names(vpnProfile->getTrustedAppsForPayloadKeychainItem(nullptr)).size(), 13u);
}

// Stores a key whose list leaves out the running program, then tries to use it. The use must raise
// one alert, and as no answer is scripted it ends as cancelled.
TEST_F(AccessListTest, AProgramOffTheListIsAskedAbout) {
  const auto& pki = TestPki::shared();
  auto keychain = keychain::Keychain::open(keychain::Keychain::systemLocation(), true);
  ASSERT_TRUE(keychain);
  keychain::StoreOptions options;
  // The VPN list: this test program is not on it (the "self" entry is the importer's, made here
  // for another program).
  auto access = *SetImportKeychainAccessList(1 | 2);
  for (auto* entry : access.entriesFor(keychain::kAuthorizationDecrypt)) {
    // The first entry is "self". The pointers lead into the access object, so the erase has to
    // come before that object is assigned to the options.
    entry->applications->erase(entry->applications->begin());
  }
  options.access = access;
  auto stored = (*keychain)->store(
      *keychain::decodeImportData(qb::testing::pkcs12Of(pki.leaf(), "pw"),
                                  keychain::ImportFormat::Pkcs12, std::string("pw")),
      options);
  ASSERT_TRUE(stored);
  qb::testing::ScriptedAlerts alerts;
  auto refused = (*keychain)->useKey(stored->front().key->ref, "sign");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, keychain::KeychainStatus::Cancelled);
  EXPECT_EQ(alerts.shown().size(), 1u);
}

// Follows one anchor through its life: added in two places, bad input refused, removed, then
// removed again.
TEST(TrustAnchors, ADeviceRootIsPlacedInTheSystemStoreAndTakenOutAgain) {
  TempRoot root;
  const auto& pki = TestPki::shared();
  std::optional<JXError> error;
  ASSERT_TRUE(QB_AddTrustAnchorForPayload(std::nullopt, kUUID, Data(pki.root().der), &error))
      << error->localizedDescription();
  const auto store = root / "usr/local/share/ca-certificates/quorbis" / (std::string(kUUID) + ".crt");
  const auto anchor = root / "etc/quorbis/anchors" / (std::string(kUUID) + ".pem");
  // DER goes in and PEM comes out: the .crt file must match the certificate's PEM text byte for
  // byte.
  EXPECT_EQ(qb::testing::readFile(store), qb::testing::bytesOf(pki.root().certificatePem));
  EXPECT_TRUE(std::filesystem::exists(anchor));
  // The id becomes part of a file name, so one with path separators must be refused and not
  // resolved outside the anchor folders.
  EXPECT_FALSE(QB_AddTrustAnchorForPayload(std::nullopt, "../../etc/evil", Data(pki.root().der),
                                           &error));
  EXPECT_FALSE(QB_AddTrustAnchorForPayload(std::nullopt, kUUID, Data(qb::testing::bytesOf("x")),
                                           &error));
  ASSERT_TRUE(QB_RemoveTrustAnchorForPayload(std::nullopt, kUUID, &error));
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_FALSE(std::filesystem::exists(anchor));
  // Removing an anchor that is already gone counts as success, so a removal can be repeated
  // without special handling.
  EXPECT_TRUE(QB_RemoveTrustAnchorForPayload(std::nullopt, kUUID, &error));
}

// The anchor is filed under the user's uid, 5678, and neither of the two device-wide folders may
// appear, since a file there would extend the trust to the whole machine.
TEST(TrustAnchors, AUserRootGoesToThatUsersTrustOnly) {
  TempRoot root;
  qb::testing::FakeUserDirectory directory;
  auto bob = qb::testing::FakeUserDirectory::makeUser("bob", 5678);
  directory.addUser(bob);
  qb::platform::ScopedOverride<qb::platform::UserDirectory> useDirectory(directory);
  const auto& pki = TestPki::shared();
  std::optional<JXError> error;
  ASSERT_TRUE(QB_AddTrustAnchorForPayload(bob.generatedUID, kUUID, Data(pki.root().der), &error));
  EXPECT_TRUE(std::filesystem::exists(root / "etc/quorbis/user-trust/5678" /
                                      (std::string(kUUID) + ".pem")));
  EXPECT_FALSE(std::filesystem::exists(root / "usr/local/share/ca-certificates"));
  EXPECT_FALSE(std::filesystem::exists(root / "etc/quorbis/anchors"));
}

}  // namespace
}  // namespace qb::credentials
