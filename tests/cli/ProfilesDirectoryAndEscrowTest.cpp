// quorbis-profiles directory list / install --directory-uuid and fde escrow / fde status as
// built, on a sandbox root: directory profiles from the local attribute store are listed and
// installed as directory-installed; the recovery key is escrowed to the installed escrow
// payload's certificate, and nothing under the root or in the output holds it in the clear.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <quorbis/agent/DirectoryProfiles.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "SandboxCommands.h"
#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/directory/AttributeStore.h"
#include "support/PrivateSlapd.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOptions;
using qb::testing::ProgramOutcome;
using testing::contains;
using testing::profiles;

// Must be the uid that the name "nobody" has on the machine: attributes are stored under this
// number, while the commands are given the name.
constexpr uid_t kNobody = 65534;
// Long and unusual on purpose of the searches below: finding it in a file or in output can then
// only mean that the key was written there, not that some other text happens to match.
constexpr const char* kRecoveryKey = "RK-7Q2X-9M4D-ZZ81-REVEAL-NEVER";

// Returns a value, so it cannot use ASSERT, which needs a void function. A failed encoding is
// recorded and the caller goes on with empty bytes.
std::vector<std::uint8_t> xml(const plist::Value& value) {
  auto bytes = plist::writeXml(value);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

// Twelve hex digits that differ with the identifier.
std::string uuidTail(std::string_view identifier) {
  // Twelve digits and the closing NUL. The mask keeps 48 bits, which is at most twelve hex digits,
  // so the text is never cut off; a hash of 0x1F becomes 00000000001F.
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llX",
                static_cast<unsigned long long>(std::hash<std::string_view>()(identifier) &
                                                0xFFFFFFFFFFFFull));
  return tail;
}

// The identifier also serves as display name and decides the last group of the UUID. Within one
// run the same identifier therefore gives the same UUID, and different identifiers give documents
// that do not collide unless their hashes do.
plist::Dictionary profileDocument(std::string_view identifier, plist::Array payloads) {
  return {{"PayloadType", std::string("Configuration")},
          {"PayloadVersion", 1},
          {"PayloadIdentifier", std::string(identifier)},
          {"PayloadUUID", std::string("0D5C7E1A-93B2-4C0B-9E64-") + uuidTail(identifier)},
          {"PayloadDisplayName", std::string(identifier)},
          {"PayloadContent", std::move(payloads)}};
}

// No regular file below `folder` (logs, stores, caches) holds `text`.
void expectNoFileHolds(const fs::path& folder, std::string_view text) {
  // The search compares raw bytes, so it finds plain copies but not compressed or encoded ones. A
  // folder that does not exist makes the iterator throw, so a wrong path cannot pass as a clean
  // result.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Sockets and pipes are passed over: they have no content to read, and opening a pipe could
    // block the test.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(text), std::string::npos) << entry.path();
  }
}

// Gives each test its own root and ends the processes started on it. Commands run as separate
// programs with --root, while helpers that work inside the test process switch the platform's root
// for a moment and put it back.
class ProfilesSandboxFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped the test, so the skip has to be checked
    // again here.
    if (IsSkipped()) return;
    // Agents kept running by --keep-running would otherwise outlive the test. They are ended here
    // because root_ is destroyed only after TearDown.
    for (pid_t pid : testing::sandboxProcesses(root())) ::kill(pid, SIGKILL);
  }
  std::string root() const { return root_.string(); }

  // The device's and every user's installed profiles, read from the sandbox's agent (left
  // running by the last command).
  std::vector<std::shared_ptr<QBProfile>> installed() {
    // The root and the agent's cached ports are global to the test process. The caches are dropped
    // after each switch: first so that the call reaches the sandbox's agent, then so that later
    // calls do not go on using it.
    platform::setFileSystemRoot(root());
    agent::resetAgentPortCachesForTesting();
    auto all = agent::listProfilesForAllUsers(true);
    platform::setFileSystemRoot(previousRoot_);
    agent::resetAgentPortCachesForTesting();
    // Checked after the root is back, so a failed listing leaves the process as it was. The empty
    // list returned then also fails the callers' counts.
    EXPECT_TRUE(all) << (all ? "" : all.error().localizedDescription());
    return all ? *all : std::vector<std::shared_ptr<QBProfile>>();
  }

  qb::testing::TempRoot root_{"qbd"};
  // A fixed value, not one read from the platform: the fixture takes it that the test process
  // works on the real root outside its short switches.
  std::string previousRoot_ = "/";
};

TEST_F(ProfilesSandboxFeatures, DirectoryProfilesAreListedAndInstalledAsDirectoryInstalled) {
  // The local attribute store of the sandbox: one profile for "nobody" (plain), one for the
  // computer (its document compressed).
  const auto payload = [](std::string_view uuid) {
    // The UUID is also built into the payload's identifier, so the payloads of the two documents
    // differ in both.
    return plist::Value(
        plist::Dictionary{{"PayloadType", std::string("org.quorbis.tests.unowned")},
                          {"PayloadVersion", 1},
                          {"PayloadIdentifier", std::string("p.") + std::string(uuid)},
                          {"PayloadUUID", std::string(uuid)}});
  };
  const plist::Dictionary userDocument = profileDocument(
      "org.quorbis.tests.directory-user", {payload("7A6B5C4D-1111-4222-8333-444455556661")});
  const plist::Dictionary computerDocument = profileDocument(
      "org.quorbis.tests.directory-computer", {payload("7A6B5C4D-1111-4222-8333-444455556662")});
  // The profile document is nested: its XML becomes the Data entry of this dictionary, which is
  // itself written as XML when it is stored below. The computer's entry holds bzip2 data under
  // CompressedData instead, so both forms are read back.
  const plist::Dictionary userInfo{
      {"Data", plist::Value(plist::Data(xml(plist::Value(userDocument))))},
      {"Filename", std::string("user.qbprofile")},
      {"KYAttributeUUID", std::string("6F1E2D3C-0000-4000-8000-0000000000AA")}};
  const plist::Dictionary computerInfo{
      {"CompressedData",
       plist::Value(plist::Data(*BZip2Compress(xml(plist::Value(computerDocument)))))},
      {"Filename", std::string("computer.qbprofile")},
      {"KYAttributeUUID", std::string("6F1E2D3C-0000-4000-8000-0000000000CC")}};
  {
    // writeStoredAttributes takes no root of its own, so the process-wide one points at the
    // sandbox while the two records are written. The commands below are separate programs and get
    // the sandbox through --root.
    platform::setFileSystemRoot(root());
    platform::AttributeMap user{
        {"directoryProfiles", {plist::Value(plist::Data(xml(plist::Value(userInfo))))}}};
    platform::AttributeMap computer{
        {"directoryProfiles", {plist::Value(plist::Data(xml(plist::Value(computerInfo))))}}};
    ASSERT_TRUE(platform::writeStoredAttributes(platform::AttributeOwner::User, kNobody, user));
    ASSERT_TRUE(platform::writeStoredAttributes(platform::AttributeOwner::Computer, 0, computer));
    platform::setFileSystemRoot(previousRoot_);
  }

  const ProgramOutcome listed =
      profiles({"directory", "list", "--user", "nobody", "--json", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // One run of consecutive fields is matched, so the UUID, the record and the profile identifier
  // are shown to belong to the same entry. Field order and spacing count.
  EXPECT_TRUE(contains(
      listed.out,
      R"("recordType": "Users", "recordName": "nobody", "node": "/Local/Default", "attributeUUID": "6F1E2D3C-0000-4000-8000-0000000000AA", "identifier": "org.quorbis.tests.directory-user")"))
      << listed.out;
  // Asking for a user adds that user's profiles to the computer's; the listing without --user,
  // just below, must show the computer's alone.
  EXPECT_TRUE(contains(listed.out, R"("identifier": "org.quorbis.tests.directory-computer")"))
      << listed.out;
  const ProgramOutcome computerOnly = profiles({"directory", "list", "--root", root()});
  ASSERT_EQ(computerOnly.status, 0) << computerOnly.err;
  EXPECT_TRUE(contains(computerOnly.out, "org.quorbis.tests.directory-computer"));
  EXPECT_FALSE(contains(computerOnly.out, "org.quorbis.tests.directory-user"));

  // By attribute UUID (any letter case): the user's for the user, the computer's for the device.
  const ProgramOutcome user =
      profiles({"install", "--directory-uuid", "6f1e2d3c-0000-4000-8000-0000000000aa", "--user",
                "nobody", "--root", root()});
  // The UUID was stored with AA at its end and asked for with aa, so this install succeeds only if
  // letter case is ignored.
  ASSERT_EQ(user.status, 0) << user.err;
  const ProgramOutcome device =
      profiles({"install", "--directory-uuid", "6F1E2D3C-0000-4000-8000-0000000000CC", "--root",
                root(), "--keep-running"});
  // This command and the next pass --keep-running because installed() later asks the agent they
  // leave behind.
  ASSERT_EQ(device.status, 0) << device.err;
  const ProgramOutcome missing =
      profiles({"install", "--directory-uuid", "NOT-THERE", "--root", root(), "--keep-running"});
  // An unknown UUID has its own status and must install nothing; the count of two at the end would
  // show a stray profile.
  EXPECT_EQ(missing.status, 4) << missing.err;
  // The agent gathers them for the super-user only: anyone else is told so (never "no agent").
  if (profiles({"--help"}, {{}, {}, 65534}).status == 0) {
    // The --help run before this tells whether uid 65534 can start the program at all, for
    // instance when the build folder is closed to other users. If it cannot, the refusal cannot be
    // observed and is left out.
    const ProgramOutcome ordinary =
        profiles({"directory", "list", "--root", root()}, {{}, {}, 65534});
    EXPECT_EQ(ordinary.status, 3) << ordinary.err;
    EXPECT_TRUE(contains(ordinary.err, "for the super-user only")) << ordinary.err;
  }

  int fromDirectory = 0;
  for (const auto& profile : installed()) {
    SCOPED_TRACE(profile->profileIdentifier().value_or(""));
    EXPECT_TRUE(profile->installedFromKY());
    const auto type = profile->userDataForKey("KY_RecordType");
    // Stops the test before the value is dereferenced if the record type is missing or is not a
    // string.
    ASSERT_TRUE(type && type->isString());
    EXPECT_EQ(*type->asString(), profile->profileIdentifier() == "org.quorbis.tests.directory-user"
                                     ? "Users"
                                     : "Computers");
    EXPECT_EQ(*profile->userDataForKey("KY_RecordNode")->asString(), "/Local/Default");
    ++fromDirectory;
  }
  // Without the count an empty list would pass, since none of the checks in the loop would run.
  EXPECT_EQ(fromDirectory, 2);
}

// The same listing and installation as from the local store, now with the record served by a
// private slapd that the sandbox's settings file points to.
TEST_F(ProfilesSandboxFeatures, ProfilesOfAnLdapDirectoryAreListedAndInstalled) {
  using qb::testing::PrivateSlapd;
  if (!PrivateSlapd::available())
    GTEST_SKIP() << "slapd is not installed (scripts/setup installs it)";
  const plist::Dictionary document =
      profileDocument("org.quorbis.tests.ldap-user",
                      {plist::Value(plist::Dictionary{
                          {"PayloadType", std::string("org.quorbis.tests.unowned")},
                          {"PayloadVersion", 1},
                          {"PayloadIdentifier", std::string("org.quorbis.tests.ldap.p")},
                          {"PayloadUUID", std::string("5E4D3C2B-2222-4333-8444-555566667777")}})});
  // The attribute UUID ends in LDAP, which is not hexadecimal. Listing and installing by it work
  // only while it is handled as plain text and not parsed as a UUID.
  const plist::Dictionary info{
      {"CompressedData", plist::Value(plist::Data(*BZip2Compress(xml(plist::Value(document)))))},
      {"Filename", std::string("ldap-user.qbprofile")},
      {"KYAttributeUUID", std::string("AB12CD34-0000-4000-8000-00000000LDAP")}};
  // Compression is applied twice: the document inside the dictionary, then the dictionary as a
  // whole. In the local store test the dictionary itself is stored as plain XML. The entry's uid
  // and uidNumber are those of the user the commands name.
  const std::string ldif =
      "dn: uid=nobody,dc=example,dc=test\nobjectClass: account\nobjectClass: posixAccount\n"
      "objectClass: quorbisProfileHolder\nuid: nobody\ncn: nobody\nuidNumber: 65534\n"
      "gidNumber: 65534\nhomeDirectory: /nonexistent\n" +
      PrivateSlapd::ldifValue("quorbisProfile", *BZip2Compress(xml(plist::Value(info)))) + "\n";
  // Declared before the server so that it is destroyed after it, and kept apart from root_, so the
  // server's own files are not among those searched for the password.
  qb::testing::TempDir slapdFolder;
  PrivateSlapd slapd(slapdFolder.path(), ldif);
  ASSERT_TRUE(slapd.running()) << slapd.error();

  const fs::path settings = root_ / "etc/quorbis/directory-ldap.plist";
  fs::create_directories(settings.parent_path());
  // BindPasswordFile is written as seen from inside the sandbox; the file itself is created below
  // at that path under root_. ComputerName matches no record in the LDIF, which leaves the user's
  // profile as the one to be found.
  const auto bytes = xml(plist::Value(
      plist::Dictionary{{"URI", slapd.uri()},
                        {"SearchBase", std::string(PrivateSlapd::kSuffix)},
                        {"BindDN", std::string(PrivateSlapd::kAdminDN)},
                        {"BindPasswordFile", std::string("/etc/quorbis/directory-ldap.secret")},
                        {"StartTLS", false},
                        {"ComputerName", std::string("no-such-computer")}}));
  qb::testing::writeFile(settings, std::string(bytes.begin(), bytes.end()));
  ::chmod(settings.c_str(), 0644);
  const fs::path secret = root_ / "etc/quorbis/directory-ldap.secret";
  // The line break is not part of the password, so the reader has to drop it before binding.
  qb::testing::writeFile(secret, std::string(PrivateSlapd::kAdminPassword) + "\n");
  ::chmod(secret.c_str(), 0600);

  const ProgramOutcome listed =
      profiles({"directory", "list", "--user", "nobody", "--json", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The node is named after the server's host, which tells this entry from one of the local store,
  // listed under /Local/Default.
  EXPECT_TRUE(contains(
      listed.out,
      R"("recordType": "Users", "recordName": "nobody", "node": "/LDAPv3/127.0.0.1", "attributeUUID": "AB12CD34-0000-4000-8000-00000000LDAP", "identifier": "org.quorbis.tests.ldap-user")"))
      << listed.out;
  const ProgramOutcome installed =
      profiles({"install", "--directory-uuid", "AB12CD34-0000-4000-8000-00000000LDAP", "--user",
                "nobody", "--root", root(), "--keep-running"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  // The local variable `installed` hides the fixture's method of that name, hence this->.
  const auto all = this->installed();
  // Stops here unless exactly one profile is installed, so all[0] below is valid.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]->installedFromKY());
  EXPECT_EQ(*all[0]->userDataForKey("KY_RecordNode")->asString(), "/LDAPv3/127.0.0.1");
  EXPECT_EQ(*all[0]->userDataForKey("KY_AttributeUUID")->asString(),
            "AB12CD34-0000-4000-8000-00000000LDAP");
  // The bind secret shows in no output and in no log under the root.
  for (const ProgramOutcome* run : {&listed, &installed}) {
    EXPECT_FALSE(contains(run->out, PrivateSlapd::kAdminPassword));
    EXPECT_FALSE(contains(run->err, PrivateSlapd::kAdminPassword));
  }
  // Limited to var because etc/quorbis/directory-ldap.secret holds the password by design;
  // searching the whole root would always find it there.
  expectNoFileHolds(root_ / "var", PrivateSlapd::kAdminPassword);
}

// The envelope's content, opened with the recipient's key.
std::string openEnvelope(const std::vector<std::uint8_t>& der,
                         const qb::testing::TestIdentity& recipient) {
  // The memory BIO reads the caller's bytes in place, so `der` must stay unchanged until the BIO
  // is freed.
  BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO* keyBio = BIO_new_mem_buf(recipient.keyPem.data(), static_cast<int>(recipient.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  std::string content;
  // Bytes that do not parse, an unreadable key or a failed decryption all leave `content` empty,
  // and the caller's comparison with the key then fails. No certificate is passed, so the private
  // key alone has to find its recipient entry.
  if (cms != nullptr && key != nullptr && CMS_decrypt(cms, key, nullptr, nullptr, out, 0) == 1) {
    char* bytes = nullptr;
    // The pointer leads into the BIO's own buffer, so the content is copied before `out` is freed.
    const long length = BIO_get_mem_data(out, &bytes);
    content.assign(bytes, static_cast<std::size_t>(length));
  }
  // These free functions accept null, so one clean-up path serves both success and failure.
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return content;
}

// Follows the key through three states: no escrow configured, configured but nothing escrowed, and
// escrowed. The status command is read in each, and the searches come last so that they cover what
// all the runs left behind.
TEST_F(ProfilesSandboxFeatures, TheRecoveryKeyIsEscrowedOnlyAsAnEnvelopeForTheEscrowCertificate) {
  const qb::testing::TestIdentity& recipient = qb::testing::TestPki::shared().rsaRecipient();
  ProgramOptions key;
  // The key is sent as a line, but the opened envelope is later compared with kRecoveryKey alone,
  // so the line break must not be escrowed with it.
  key.input = std::string(kRecoveryKey) + "\n";

  ProgramOutcome status = profiles({"fde", "status", "--json", "--root", root()});
  ASSERT_EQ(status.status, 0) << status.err;
  // The mode reported while no escrow payload is installed; after the installation below it has to
  // change to 0.
  EXPECT_TRUE(contains(status.out, R"("mode": 2)")) << status.out;
  // Nothing to escrow to: refused, and the key goes nowhere.
  const ProgramOutcome refused = profiles({"fde", "escrow", "--key-stdin", "--root", root()}, key);
  // Being unable to escrow gives status 1, apart from the 2 expected below when --key-stdin is
  // missing, even though a key is waiting on standard input.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "No recovery-key escrow is configured")) << refused.err;
  // Only from standard input.
  EXPECT_EQ(profiles({"fde", "escrow", "--root", root()}, key).status, 2);

  // The certificate belongs to a test identity whose private key is at hand, which is what lets
  // the test open the envelope afterwards.
  const plist::Dictionary escrow{
      {"PayloadType", std::string("com.zorvane.security.FDERecoveryKeyEscrow")},
      {"PayloadVersion", 1},
      {"PayloadIdentifier", std::string("org.quorbis.tests.escrow.payload")},
      {"PayloadUUID", std::string("1B2C3D4E-5F60-4718-9A0B-1C2D3E4F5061")},
      {"Location", std::string("the test management server")},
      {"EncryptCertificate", plist::Value(plist::Data(recipient.der))}};
  const fs::path document = root_ / "escrow.qbprofile";
  const auto bytes = xml(plist::Value(profileDocument("org.quorbis.tests.escrow", {escrow})));
  qb::testing::writeFile(document, std::string(bytes.begin(), bytes.end()));
  const ProgramOutcome install =
      profiles({"install", "--path", document.string(), "--root", root()});
  ASSERT_EQ(install.status, 0) << install.err;

  status = profiles({"fde", "status", "--json", "--root", root()});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(contains(
      status.out, R"("mode": 0, "redirected": true, "location": "the test management server")"))
      << status.out;
  // Installing the payload only says where a key would go; it must not count as an escrowed key.
  EXPECT_TRUE(contains(status.out, R"("keyEscrowed": false)")) << status.out;

  const ProgramOutcome escrowed = profiles({"fde", "escrow", "--key-stdin", "--root", root()}, key);
  ASSERT_EQ(escrowed.status, 0) << escrowed.err;
  const ProgramOutcome after = profiles({"fde", "status", "--json", "--root", root()});
  EXPECT_TRUE(contains(after.out, R"("keyEscrowed": true)")) << after.out;

  const fs::path file = root_ / "var/db/Quorbis/Escrow/FDERecoveryKey.p7m";
  struct stat st {};
  // Ends the test if the file is missing, since the fields of `st` would then say nothing about
  // it.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
  // and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // Compared whole, so a truncated key or one with extra bytes fails too.
  EXPECT_EQ(openEnvelope(qb::testing::readFile(file), recipient), kRecoveryKey);

  // Not in the clear anywhere: no file under the root (logs included), no output.
  for (const ProgramOutcome* run : {&refused, &escrowed, &install, &after}) {
    EXPECT_FALSE(contains(run->out, kRecoveryKey));
    EXPECT_FALSE(contains(run->err, kRecoveryKey));
  }
  // The whole root can be searched here, unlike in the LDAP test: the key arrives through standard
  // input and the test puts it in no file itself.
  expectNoFileHolds(root_.path(), kRecoveryKey);
}

}  // namespace
}  // namespace qb::profiles
