// The agent's enrollment routines, asked through the library's wrappers: the cloud-configuration
// exchange with a local management server, the skip and the must-enroll notices, and the refusal
// of every one of them to an ordinary caller.
#include <quorbis/agent/CloudConfigCache.h>
#include <quorbis/enrollment/ActivationProfile.h>
#include <quorbis/enrollment/ActivationRecord.h>

#include <gmock/gmock.h>

#include "EnrollmentFixture.h"
#include "LoopbackHttpsServer.h"
#include "agent/StoreCommands.h"
#include "support/ChildProcess.h"
#include "support/FakeUserDirectory.h"

namespace qb::testing {
namespace {

using ::testing::HasSubstr;

// An empty dictionary rather than a null pointer, for calls made without a user name or password.
const plist::Dictionary kNoCredentials;

// Gives each test a running agent that trusts the test certificate authority, so that HTTPS
// exchanges with the local server can succeed.
class CloudConfigRoutinesTest : public EnrollmentTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the files below are written under its root_.
    EnrollmentTest::SetUp();
    writeFile(root_ / "anchor.pem", TestPki::shared().root().certificatePem);
    // The anchor path is given relative to the test root, where the certificate was just written.
    // Both files are in place before the agent starts. The short timeout keeps a stuck exchange
    // from holding up the run.
    writeFile(root_ / "etc/quorbis/cloudconfigd.plist",
              "<plist><dict><key>AnchorCertificateFile</key><string>/anchor.pem</string>"
              "<key>TimeoutSeconds</key><integer>2</integer></dict></plist>");
    startAgent();
  }
  static plist::Dictionary configurationFor(const std::string& url) {
    plist::Dictionary configuration;
    configuration.set("ConfigurationURL", url);
    return configuration;
  }
};

TEST_F(CloudConfigRoutinesTest, TheExchangeAsksForCredentialsThenReturnsTheProfile) {
  const auto& pki = TestPki::shared();
  const std::string profile = "<plist><dict><key>PayloadType</key><string>Configuration</string>"
                              "</dict></plist>";
  const auto signedProfile = pki.sign(bytesOf(profile), {&pki.leaf()});
  // The handler captures this by reference, so changing it between requests switches the server
  // from the plain to the signed profile.
  bool signedAnswer = false;
  LoopbackHttpsServer server(&pki.tlsLeaf(), &pki.intermediate(),
                             [&](const LoopbackHttpsServer::Seen& seen) {
                               LoopbackHttpsServer::Answer answer;
                               // Any Basic credentials are accepted; a request without them gets
                               // the prompt as the body of a 401.
                               if (seen.head.find("Authorization: Basic") == std::string::npos) {
                                 answer.status = 401;
                                 answer.body = "  Enter your directory password\n";
                               } else {
                                 answer.body = signedAnswer
                                                   ? std::string(signedProfile.begin(),
                                                                 signedProfile.end())
                                                   : profile;
                               }
                               return answer;
                             });
  const plist::Dictionary configuration = configurationFor(server.url("/mdm/enroll"));

  std::optional<plist::Data> data;
  std::optional<JXError> error;
  EXPECT_EQ(MIG_CloudConfiguration(&configuration, &kNoCredentials, &data, &error), 401);
  ASSERT_TRUE(data.has_value());
  // At this level the body comes back untouched, spaces and newline included. Trimming happens
  // only in the library call further down.
  EXPECT_EQ(data->view(), "  Enter your directory password\n");

  plist::Dictionary credentials;
  credentials.set("UserName", "ada");
  credentials.set("Password", "s3cret");
  // Both forms must come back byte for byte, so the signature is not stripped from a signed
  // profile.
  for (bool isSigned : {false, true}) {
    signedAnswer = isSigned;
    // Emptied on every round so that data from an earlier exchange cannot pass for this one.
    data.reset();
    EXPECT_EQ(MIG_CloudConfiguration(&configuration, &credentials, &data, &error), 0);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->toVector(), isSigned ? signedProfile : bytesOf(profile));
  }
  // Through the library: the prompt trimmed, then the profile and the profile-obtained flag.
  std::optional<plist::Data> fetched;
  // The server still sends the signed profile after the loop, which is why the successful fetch
  // below compares with it.
  auto prompted = QBGetActivationProfile(configuration, nullptr, &fetched);
  ASSERT_TRUE(prompted.has_value());
  EXPECT_EQ(prompted->code(), 401);
  ASSERT_NE(prompted->userInfo().getString("Prompt"), nullptr);
  EXPECT_EQ(*prompted->userInfo().getString("Prompt"), "Enter your directory password");
  EXPECT_FALSE(fetched.has_value());
  // Being asked for credentials does not count as obtaining the profile, so the flag appears only
  // after the second call.
  EXPECT_FALSE(flag(QB_CloudConfigRecordObtainedHintFlagFileLocation()));
  EXPECT_EQ(QBGetActivationProfile(configuration, &credentials, &fetched), std::nullopt);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->toVector(), signedProfile);
  EXPECT_TRUE(flag(QB_CloudConfigRecordObtainedHintFlagFileLocation()));
  EXPECT_EQ(metrics_.records().back().domain, "com.zorvane.quorbis.getWYNActivationProfile");

  // The device asks by its identity; the password never reaches the log.
  EXPECT_THAT(server.requests().back().body, HasSubstr("<key>DeviceID</key>"));
  EXPECT_FALSE(log_.contains("s3cret"));
}

TEST_F(CloudConfigRoutinesTest, AFailedExchangeAnswersWithAnArchivedError) {
  const auto& pki = TestPki::shared();
  LoopbackHttpsServer server(&pki.tlsLeaf(), &pki.intermediate(), [](const auto&) {
    LoopbackHttpsServer::Answer answer;
    answer.status = 503;
    return answer;
  });
  struct Case {
    const char* name;
    std::string url;
    std::int32_t status;
  };
  // Each way of failing has its own status: 503 from the server gives 34003, a URL that is not
  // HTTPS gives -50, and a port without a listener gives 34001. The same status is returned
  // whether or not the server was reached, and an error object comes with it.
  const Case cases[] = {
      {"server error", server.url("/mdm"), 34003},
      {"plain http", "http://127.0.0.1:9/mdm", -50},
      {"nothing listens", "https://127.0.0.1:9/mdm", 34001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plist::Dictionary configuration = configurationFor(c.url);
    std::optional<plist::Data> data;
    // Declared inside the loop, so an error from an earlier case cannot satisfy the check below.
    std::optional<JXError> error;
    EXPECT_EQ(MIG_CloudConfiguration(&configuration, &kNoCredentials, &data, &error), c.status);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "JXCloudConfigurationErrorDomain");
  }
}

TEST_F(CloudConfigRoutinesTest, SkipAndMustEnrollKeepTheSkipFlag) {
  const std::string skipped = QB_CloudConfigUserSkippedEnrollmentFlagFileLocation();
  // Skipping without a mandatory record asks the agent, which leaves the flag.
  EXPECT_EQ(QBSetActivationProfileState(1), 0);
  EXPECT_TRUE(flag(skipped));
  // While the skip flag is present, enrollment is not called for.
  EXPECT_FALSE(CloudConfig_ShouldEnroll(0));

  CloudConfig_SetUserMustEnroll();
  // The notice is one-way: a request that waits for its answer is served after it.
  const plist::Dictionary nothing;
  EXPECT_TRUE(QB_CacheCloudConfigRecord(&nothing));
  EXPECT_FALSE(flag(skipped));
  // Calls the agent's routine directly this time, which must put back the flag that the notice
  // removed.
  EXPECT_EQ(MIG_CloudConfigSkipEnrollment(), 0);
  EXPECT_TRUE(flag(skipped));
}

TEST_F(CloudConfigRoutinesTest, TheSetupUserIsRecordedOnlyForALocalUser) {
  FakeUserDirectory directory;
  // Replaces the user directory for this test only, so that the result does not depend on the
  // accounts of the machine.
  platform::ScopedOverride<platform::UserDirectory> scoped(directory);
  const platform::UserRecord ada = FakeUserDirectory::makeUser("ada", 501);
  directory.addUser(ada);
  const std::string setupUser = root_.string() + "/var/db/Quorbis/Settings/.setupUser";
  // An empty GUID is rejected as a bad argument with -50, and a GUID that matches no user gives
  // -43. The known user has to come last: nothing removes the file between rounds, so an earlier
  // success would break the check that failures leave none.
  struct Case {
    const char* name;
    std::string guid;
    std::int64_t code;
  } const cases[] = {{"empty GUID", "", -50}, {"unknown user", "0000", -43}, {"known", ada.generatedUID, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plist::Dictionary info;
    info.set("GeneratedUUID", c.guid);
    auto error = QBSetSetupAssistantUserInfo(plist::Value(info));
    EXPECT_EQ(error ? error->code() : 0, c.code);
    EXPECT_EQ(std::filesystem::exists(setupUser), c.code == 0);
  }
}

TEST_F(CloudConfigRoutinesTest, TheRoutinesAreRefusedToAnOrdinaryCaller) {
  const std::string skipped = QB_CloudConfigUserSkippedEnrollmentFlagFileLocation();
  // Runs in a child process, so the test itself keeps its own user ID. The child returns an empty
  // string when both calls are refused, otherwise the name of the one that was served, which then
  // shows up in the failure message.
  EXPECT_EQ(runInChild(
                [] {
                  // Forgets the agent ports looked up before the child was started, so that it has
                  // to reach the agent under its own identity.
                  agent::resetAgentPortCachesForTesting();
                  if (MIG_CloudConfigSkipEnrollment() == 0) return std::string("skip served");
                  plist::Dictionary configuration;
                  configuration.set("ConfigurationURL", "https://127.0.0.1:9/");
                  std::optional<plist::Data> data;
                  if (MIG_CloudConfiguration(&configuration, &kNoCredentials, &data, nullptr) == 0 &&
                      data.has_value()) {
                    return std::string("exchange served");
                  }
                  return std::string();
                },
                kUnprivilegedUid),
            "");
  // Checked from the parent: the refused call must not have left the skip flag behind.
  EXPECT_FALSE(flag(skipped));
}

}  // namespace
}  // namespace qb::testing
