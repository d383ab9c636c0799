// The certificate samples through quorbis-profiles on a sandbox root: the keychain, the system
// trust store and the decryption of the encrypted sample, and their removal.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorbis/foundation/PlistCodec.h>

#include <filesystem>

#include "SandboxCommands.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOutcome;
using testing::contains;
using testing::profiles;

const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";
// These identifiers repeat what the sample file holds. A change to its PayloadIdentifier has to be
// made here too, or removal by identifier finds nothing to remove.
constexpr const char* kCertificatesId = "org.quorbis.examples.certificates";
constexpr const char* kRootOnlyId = "org.quorbis.examples.ca-only";
// The PayloadUUID of the CA's own payload, not of the profile. Installed trust files are named
// after it.
constexpr const char* kCaPayloadUUID = "8B5E2D14-3C6A-4F9B-8E21-4A7C0D9F1B36";

// Each test works on a root of its own, which SetUp stocks with the documents to install. The
// leading :: is needed for googletest, because inside qb a plain "testing" finds the program's own
// namespace first.
class ProfilesKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    documents_ = root_ / "documents";
    // The mode given at creation depends on the umask (077 would leave 0700), so the chmod that
    // follows fixes it at 0755.
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), 0755);
    for (const char* name : {"certificates.qbprofile", "encrypted-preferences.qbprofile"}) {
      fs::copy_file(kExamples / name, documents_ / name);
      ::chmod((documents_ / name).c_str(), 0644);
    }
    // A second profile that installs the same CA (under its own payload) and nothing else.
    auto sample = plist::read(qb::testing::readFile(kExamples / "certificates.qbprofile"));
    ASSERT_TRUE(sample);
    plist::Dictionary doc = *sample->asDictionary();
    // A profile installed under an identifier already in use replaces the earlier one. With its
    // own identifier this one stands beside the sample, so the CA has two installers.
    doc.set("PayloadIdentifier", kRootOnlyId);
    doc.set("PayloadUUID", "0B7E4A29-61C3-4D8F-9E05-3A2C8B1F6D47");
    // Relies on the CA being the first payload of the sample; a reordered sample would put another
    // payload in this profile.
    plist::Dictionary ca = *(*doc.getArray("PayloadContent"))[0].asDictionary();
    // The payload UUID differs and the certificate stays the same, so the keychain can only
    // recognise the shared item by something other than its payload.
    ca.set("PayloadUUID", "E3A90C5D-2B7F-4A16-8D4E-7C1B0F9A2E58");
    doc.set("PayloadContent", plist::Array{ca});
    auto bytes = plist::writeXml(doc);
    ASSERT_TRUE(bytes);
    qb::testing::writeFile(documents_ / "ca-only.qbprofile", std::string(bytes->begin(), bytes->end()));
    ::chmod((documents_ / "ca-only.qbprofile").c_str(), 0644);
  }

  void TearDown() override {
    // googletest calls TearDown even after a skip in SetUp. The tests here that skip do so before
    // they run a command, so there is nothing to stop.
    if (IsSkipped()) return;
    // Matters when an assertion ends a test early. The root is a member, so it still exists while
    // its processes are being killed.
    for (pid_t pid : testing::sandboxProcesses(root())) ::kill(pid, SIGKILL);
  }

  std::string document(const char* name) const { return (documents_ / name).string(); }
  std::string root() const { return root_.string(); }
  fs::path trustStoreFile(const std::string& uuid) const {
    return root_ / "usr/local/share/ca-certificates/quorbis" / (uuid + ".crt");
  }
  std::string keychainJson() const {
    // Without --user this lists the device's keychain. The status is checked with EXPECT because
    // ASSERT needs a function that returns void.
    const ProgramOutcome listed = profiles({"keychain", "list", "--json", "--root", root()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  }

  qb::testing::TempRoot root_{"qbk"};
  fs::path documents_;
};

// Validating the encrypted sample serves as the probe for the private key: the same document must
// be invalid, then valid, then invalid again as the key comes and goes.
TEST_F(ProfilesKeychain, TheSampleInstallsIntoTheKeychainAndTrustAndDecryptsTheEncryptedOne) {
  // Before: nobody can decrypt the encrypted sample.
  EXPECT_TRUE(contains(
      profiles({"validate", "--root", root(), "--path", document("encrypted-preferences.qbprofile")})
          .out,
      "invalid"));

  const ProgramOutcome installed =
      profiles({"install", "--root", root(), "--path", document("certificates.qbprofile")});
  ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
  const std::string items = keychainJson();
  EXPECT_TRUE(contains(items, R"("kind": "certificate", "label": "Quorbis Examples Test CA")"))
      << items;
  EXPECT_TRUE(contains(items, R"("kind": "private key", "label": "Quorbis Examples Recipient")"));
  // The closing bracket is part of the match, so a second installer in the list would fail it.
  EXPECT_TRUE(contains(items, std::string(R"("installedBy": [")") + kCertificatesId + "\"]"));
  // Upper case, as in a PEM header. The listing gives the item's kind as "private key" in lower
  // case, which is allowed; the key material is not.
  EXPECT_FALSE(contains(items, "PRIVATE KEY"));
  EXPECT_EQ(qb::testing::readFile(trustStoreFile(kCaPayloadUUID)).size() > 0, true);
  EXPECT_TRUE(fs::exists(root_ / "etc/quorbis/anchors" / (std::string(kCaPayloadUUID) + ".pem")));

  const ProgramOutcome decrypted = profiles(
      {"validate", "--root", root(), "--path", document("encrypted-preferences.qbprofile")});
  // The colon and space keep "invalid" from matching, since ": invalid" does not contain ":
  // valid". The parenthesis stays open because the rest of the text is not pinned.
  EXPECT_TRUE(contains(decrypted.out, ": valid (unsigned")) << decrypted.out << decrypted.err;

  const ProgramOutcome removed =
      profiles({"remove", "--root", root(), "--identifier", kCertificatesId});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(keychainJson(), "{\"ok\": true, \"items\": []}\n");
  EXPECT_FALSE(fs::exists(trustStoreFile(kCaPayloadUUID)));
  EXPECT_TRUE(contains(
      profiles({"validate", "--root", root(), "--path", document("encrypted-preferences.qbprofile")})
          .out,
      "invalid"));
  // No command here asked for --keep-running, so each one has to stop what it started.
  EXPECT_TRUE(testing::sandboxProcesses(root()).empty());
}

// An item belongs to every profile that installed it. Removing one profile only takes its name off
// the list, and the item goes when the list is empty.
TEST_F(ProfilesKeychain, ACertificateTwoProfilesInstalledStaysUntilTheLastGoes) {
  ASSERT_EQ(profiles({"install", "--root", root(), "--path", document("certificates.qbprofile")})
                .status,
            0);
  ASSERT_EQ(
      profiles({"install", "--root", root(), "--path", document("ca-only.qbprofile")}).status, 0);
  // The order is that of installation. Sorted by name, ca-only would come before certificates.
  EXPECT_TRUE(contains(keychainJson(), std::string(R"("installedBy": [")") + kCertificatesId +
                                           "\", \"" + kRootOnlyId + "\"]"))
      << keychainJson();

  ASSERT_EQ(profiles({"remove", "--root", root(), "--identifier", kCertificatesId}).status, 0);
  const std::string rest = keychainJson();
  EXPECT_TRUE(contains(rest, R"("label": "Quorbis Examples Test CA")")) << rest;
  EXPECT_TRUE(contains(rest, std::string(R"("installedBy": [")") + kRootOnlyId + "\"]"));
  // The recipient's items came from the first profile alone, so they go with it while the shared
  // CA stays.
  EXPECT_FALSE(contains(rest, "Quorbis Examples Recipient"));

  ASSERT_EQ(profiles({"remove", "--root", root(), "--identifier", kRootOnlyId}).status, 0);
  EXPECT_EQ(keychainJson(), "{\"ok\": true, \"items\": []}\n");
}

TEST_F(ProfilesKeychain, AUserProfileFillsThatUsersKeychainAndTrustOnly) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this machine has no user 'nobody'";
  // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t nobodyUid = nobody->pw_uid;
  const ProgramOutcome installed = profiles(
      {"install", "--root", root(), "--user", "nobody", "--path", document("certificates.qbprofile")});
  ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
  const ProgramOutcome mine =
      profiles({"keychain", "list", "--json", "--root", root(), "--user", "nobody"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_TRUE(contains(mine.out, R"("label": "Quorbis Examples Test CA")")) << mine.out;
  // The device's keychain and trust store must stay untouched by an installation made for a user.
  EXPECT_EQ(keychainJson(), "{\"ok\": true, \"items\": []}\n");
  EXPECT_FALSE(fs::exists(trustStoreFile(kCaPayloadUUID)));
  // User trust is filed by numeric uid, not by name: a uid of 65534 gives
  // etc/quorbis/user-trust/65534/ and then the payload UUID with .pem.
  const fs::path userTrust = root_ / "etc/quorbis/user-trust" /
                             std::to_string(nobodyUid) /
                             (std::string(kCaPayloadUUID) + ".pem");
  EXPECT_TRUE(fs::exists(userTrust));

  // The removal has to name the user again; without --user it would look among the device's
  // profiles.
  ASSERT_EQ(profiles({"remove", "--root", root(), "--user", "nobody", "--identifier",
                      kCertificatesId})
                .status,
            0);
  EXPECT_TRUE(contains(
      profiles({"keychain", "list", "--root", root(), "--user", "nobody"}).out, "No items"));
  EXPECT_FALSE(fs::exists(userTrust));
}

}  // namespace
}  // namespace qb::profiles
