#include "agentd/DirectoryProfilesRoutine.h"

#include <gtest/gtest.h>
#include <quorbis/agent/DirectoryProfiles.h>
#include <quorbis/foundation/PlistCodec.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileSideFixture.h"
#include "platform/directory/AttributeStore.h"
#include "platform/log/SystemLog.h"
#include "support/PrivateSlapd.h"
#include "support/TestPki.h"

namespace qb::agentd {
namespace {

namespace stdfs = std::filesystem;
using platform::AttributeOwner;

std::vector<std::uint8_t> xml(const plist::Value& value) {
  auto bytes = plist::writeXml(value);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> document(std::string_view identifier) {
  return xml(plist::Dictionary{{"PayloadIdentifier", std::string(identifier)},
                               {"PayloadType", std::string("Configuration")}});
}

// A stored value as the directory tools write it: the info dictionary, its document plain or
// compressed, and the whole value framed or not.
std::vector<std::uint8_t> storedValue(std::string_view identifier, std::string_view uuid,
                                      bool compressDocument, bool frameValue) {
  plist::Dictionary info{{"Filename", std::string(identifier) + ".qbprofile"},
                         {"KYAttributeUUID", std::string(uuid)}};
  if (compressDocument) {
    info.set("CompressedData", plist::Value(plist::Data(*BZip2Compress(document(identifier)))));
  } else {
    info.set("Data", plist::Value(plist::Data(document(identifier))));
  }
  std::vector<std::uint8_t> bytes = xml(plist::Value(std::move(info)));
  return frameValue ? *BZip2Compress(bytes) : bytes;
}

struct Found {
  std::string type, node, record, uuid, identifier;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << f.type << " " << f.node << " " << f.record << " " << f.uuid << " " << f.identifier;
}

std::vector<Found> summarize(const plist::Array& profiles) {
  std::vector<Found> out;
  for (const plist::Value& entry : profiles) {
    const plist::Dictionary* info = entry.asDictionary();
    EXPECT_NE(info, nullptr);
    if (info == nullptr) continue;
    EXPECT_FALSE(info->contains("CompressedData"));
    std::string identifier;
    if (const plist::Value* data = info->find("Data"); data != nullptr && data->asData()) {
      auto doc = plist::read(data->asData()->bytes());
      if (doc && doc->isDictionary() && doc->asDictionary()->getString("PayloadIdentifier")) {
        identifier = *doc->asDictionary()->getString("PayloadIdentifier");
      }
    }
    auto text = [&](std::string_view key) {
      const std::string* s = info->getString(key);
      return s != nullptr ? *s : std::string();
    };
    out.push_back({text("KYType"), text("KYNode"), text("KYRecordName"), text("KYAttributeUUID"),
                   identifier});
  }
  return out;
}

class DirectoryProfilesTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    qb::testing::writeFile(root_ / "etc/passwd",
                           "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
                           "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n");
    qb::testing::writeFile(root_ / "etc/group",
                           "alice:x:2001:\nstaff:x:3001:alice,bob\nothers:x:3002:bob\n");
    store(AttributeOwner::User, 2001, {storedValue("user.alice", "U-1", false, false)});
    store(AttributeOwner::Group, 3001, {storedValue("group.staff", "G-1", true, false)});
    store(AttributeOwner::Group, 3002, {storedValue("group.others", "G-2", false, false)});
    store(AttributeOwner::Computer, 0, {storedValue("computer", "C-1", true, true)});
  }

  static void store(AttributeOwner owner, std::uint32_t id,
                    const std::vector<std::vector<std::uint8_t>>& values) {
    platform::AttributeMap attributes;
    for (const auto& v : values) {
      attributes[std::string(kAttrDirectoryProfiles)].push_back(plist::Value(plist::Data(v)));
    }
    ASSERT_TRUE(platform::writeStoredAttributes(owner, id, attributes));
  }

  void writeLdapSettings(const plist::Dictionary& settings, mode_t mode = 0644) {
    const stdfs::path path = root_ / "etc/quorbis/directory-ldap.plist";
    stdfs::create_directories(path.parent_path());
    const auto bytes = xml(plist::Value(settings));
    qb::testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
    ::chmod(path.c_str(), mode);
  }

  void writeSecret(std::string_view secret, mode_t mode = 0600) {
    const stdfs::path path = root_ / "etc/quorbis/ldap.secret";
    stdfs::create_directories(path.parent_path());
    qb::testing::writeFile(path, std::string(secret) + "\n");
    ::chmod(path.c_str(), mode);
  }
};

TEST_F(DirectoryProfilesTest, TheLocalStoreOffersTheUsersGroupsAndComputersProfiles) {
  const std::string host = [] {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return std::string(name);
  }();
  EXPECT_EQ(summarize(gatherDirectoryProfiles("alice")),
            (std::vector<Found>{
                {"Users", "/Local/Default", "alice", "U-1", "user.alice"},
                {"Groups", "/Local/Default", "staff", "G-1", "group.staff"},
                {"Computers", "/Local/Default", host, "C-1", "computer"},
            }));
  // A user without records of their own still gets the computer's; so does no user at all.
  EXPECT_EQ(summarize(gatherDirectoryProfiles("nobody-here")).size(), 1u);
  EXPECT_EQ(summarize(gatherDirectoryProfiles("")).size(), 1u);
  EXPECT_EQ(summarize(gatherDirectoryProfiles("bob")).size(), 3u);
}

TEST_F(DirectoryProfilesTest, TheRoutinesAnswerForTheSuperUserOnly) {
  RoutineTable table;
  installDirectoryProfilesRoutines(table);
  Caller root;
  root.uid = 0;
  Caller user;
  user.uid = 2001;
  user.userGuid = "GUID";
  RoutineRequest has{agent::kRoutineHasKYProfiles, {}, {std::string("alice")}};
  EXPECT_EQ(table.dispatch(root, has).values[0], 1);
  EXPECT_EQ(table.dispatch(user, has).returnCode, kStatusNotPermitted);
  RoutineRequest get{agent::kRoutineGetKYProfiles, {}, {std::string("alice")}};
  const RoutineReply reply = table.dispatch(root, get);
  ASSERT_FALSE(reply.errorForm);
  ASSERT_EQ(reply.buffers.size(), 1u);
  auto array = plist::read(reply.buffers[0]);
  ASSERT_TRUE(array && array->isArray());
  EXPECT_EQ(array->asArray()->size(), 3u);

  // Nothing stored anywhere: no profiles.
  store(AttributeOwner::User, 2001, {});
  store(AttributeOwner::Group, 3001, {});
  store(AttributeOwner::Computer, 0, {});
  EXPECT_EQ(table.dispatch(root, has).values[0], 0);
}

class LdapProfilesTest : public DirectoryProfilesTest {
 protected:
  void SetUp() override {
    DirectoryProfilesTest::SetUp();
    if (!qb::testing::PrivateSlapd::available()) {
      GTEST_SKIP() << "slapd is not installed here (scripts/setup installs it)";
    }
    using qb::testing::PrivateSlapd;
    std::string ldif;
    ldif +=
        "dn: uid=alice,dc=example,dc=test\nobjectClass: account\nobjectClass: posixAccount\n"
        "objectClass: quorbisProfileHolder\nuid: alice\ncn: alice\nuidNumber: 2001\n"
        "gidNumber: 2001\nhomeDirectory: /home/alice\n" +
        PrivateSlapd::ldifValue("quorbisProfile", storedValue("ldap.user", "LU-1", true, true)) +
        "\n";
    ldif +=
        "dn: cn=staff,dc=example,dc=test\nobjectClass: posixGroup\n"
        "objectClass: quorbisProfileHolder\ncn: staff\ngidNumber: 3001\nmemberUid: alice\n" +
        PrivateSlapd::ldifValue("quorbisProfile", storedValue("ldap.group", "LG-1", false, false)) +
        "\n";
    ldif +=
        "dn: cn=others,dc=example,dc=test\nobjectClass: posixGroup\n"
        "objectClass: quorbisProfileHolder\ncn: others\ngidNumber: 3002\nmemberUid: bob\n" +
        PrivateSlapd::ldifValue("quorbisProfile",
                                storedValue("ldap.others", "LG-2", false, false)) +
        "\n";
    ldif +=
        "dn: cn=testhost,dc=example,dc=test\nobjectClass: device\n"
        "objectClass: quorbisProfileHolder\ncn: testhost\n" +
        PrivateSlapd::ldifValue("quorbisProfile",
                                storedValue("ldap.computer", "LC-1", true, false)) +
        "\n";
    ldif_ = ldif;
    start("slapd", nullptr);
    writeSecret(qb::testing::PrivateSlapd::kAdminPassword);
  }

  void start(const char* folder, const qb::testing::PrivateSlapd::Tls* tls) {
    slapd_.reset();
    slapd_ = std::make_unique<qb::testing::PrivateSlapd>(outside_.path() / folder, ldif_, tls);
    ASSERT_TRUE(slapd_->running()) << slapd_->error();
  }

  plist::Dictionary settings() const {
    return {{"URI", slapd_->uri()},
            {"SearchBase", std::string(qb::testing::PrivateSlapd::kSuffix)},
            {"BindDN", std::string(qb::testing::PrivateSlapd::kAdminDN)},
            {"BindPasswordFile", std::string("/etc/quorbis/ldap.secret")},
            {"StartTLS", false},
            {"ComputerName", std::string("testhost")}};
  }

  std::string ldif_;
  std::unique_ptr<qb::testing::PrivateSlapd> slapd_;
};

TEST_F(LdapProfilesTest, TheLdapDirectoryAddsItsEntriesAfterTheLocalOnes) {
  writeLdapSettings(settings());
  platform::LogCapture capture;
  const std::vector<Found> found = summarize(gatherDirectoryProfiles("alice"));
  ASSERT_EQ(found.size(), 6u) << [&] {
    std::string messages;
    for (const auto& record : capture.records()) messages += record.message + "\n";
    return messages;
  }();
  const std::string node = "/LDAPv3/127.0.0.1";
  EXPECT_EQ(found[3], (Found{"Users", node, "alice", "LU-1", "ldap.user"}));
  EXPECT_EQ(found[4], (Found{"Groups", node, "staff", "LG-1", "ldap.group"}));
  EXPECT_EQ(found[5], (Found{"Computers", node, "testhost", "LC-1", "ldap.computer"}));
  // A name that would widen the filter matches nobody.
  EXPECT_EQ(summarize(gatherDirectoryProfiles("*")).size(), 2u);
  EXPECT_EQ(summarize(gatherDirectoryProfiles("alice)(uid=*")).size(), 2u);
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(qb::testing::PrivateSlapd::kAdminPassword), std::string::npos)
        << record.message;
  }
}

TEST_F(LdapProfilesTest, UntrustworthySettingsOrSecretsAndMissingTlsReadNothingFromLdap) {
  struct Case {
    const char* name;
    plist::Dictionary settings;
    mode_t settingsMode;
    mode_t secretMode;
    const char* logged;
  };
  plist::Dictionary wrongSecret = settings();
  plist::Dictionary tls = settings();
  tls.set("StartTLS", true);
  plist::Dictionary remote = settings();
  remote.set("URI", std::string("ldap://directory.example.test/"));
  plist::Dictionary injected = settings();
  injected.set("ProfileAttribute", std::string("quorbisProfile)(x=*"));
  const Case cases[] = {
      {"SettingsOthersMayWrite", settings(), 0666, 0600, "nobody else can write"},
      {"SecretOthersMayRead", settings(), 0644, 0644, "only its owner"},
      {"StartTLSNotOffered", tls, 0644, 0600, "StartTLS"},
      {"PlainToARemoteHost", remote, 0644, 0600, "loopback"},
      {"AttributeNameWithAFilter", injected, 0644, 0600, "ProfileAttribute is not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLdapSettings(c.settings, c.settingsMode);
    writeSecret(qb::testing::PrivateSlapd::kAdminPassword, c.secretMode);
    platform::LogCapture capture;
    // The local profiles stand.
    EXPECT_EQ(summarize(gatherDirectoryProfiles("alice")).size(), 3u);
    EXPECT_TRUE(capture.contains(c.logged));
  }
  // A wrong secret is a refused bind, and is not logged either.
  writeLdapSettings(settings());
  writeSecret("not-the-secret");
  platform::LogCapture capture;
  EXPECT_EQ(summarize(gatherDirectoryProfiles("alice")).size(), 3u);
  EXPECT_TRUE(capture.contains("Invalid credentials"));
  EXPECT_FALSE(capture.contains("not-the-secret"));
}

TEST_F(LdapProfilesTest, StartTLSIsVerifiedAgainstTheConfiguredAnchors) {
  // A server certificate for 127.0.0.1, made now; it is its own anchor.
  const stdfs::path cert = outside_.path() / "server.pem";
  const stdfs::path key = outside_.path() / "server.key";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-days 2 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const qb::testing::PrivateSlapd::Tls tls{cert.string(), key.string()};
  start("slapd-tls", &tls);

  plist::Dictionary verified = settings();
  verified.set("StartTLS", true);
  verified.set("CACertificateFile", cert.string());
  writeLdapSettings(verified);
  EXPECT_EQ(summarize(gatherDirectoryProfiles("alice")).size(), 6u);

  // The same server with anchors that do not vouch for it: nothing is sent, not even the bind.
  plist::Dictionary unverified = settings();
  unverified.set("StartTLS", true);
  const stdfs::path other = outside_.path() / "other.pem";
  qb::testing::writeFile(other, qb::testing::TestPki::shared().root().certificatePem);
  unverified.set("CACertificateFile", other.string());
  writeLdapSettings(unverified);
  platform::LogCapture capture;
  EXPECT_EQ(summarize(gatherDirectoryProfiles("alice")).size(), 3u);
  EXPECT_TRUE(capture.contains("StartTLS with")) << [&] {
    std::string messages;
    for (const auto& record : capture.records()) messages += record.message + "\n";
    return messages;
  }();
}

}  // namespace
}  // namespace qb::agentd
