// The cloud-configuration daemon's record sources against a local enrollment service, and the
// daemon itself, started for a sandbox root, answering the library.
#include <quorbis/enrollment/ActivationRecord.h>
#include <quorbis/foundation/PlistCodec.h>
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>

#include "EnrollmentFixture.h"
#include "LoopbackHttpsServer.h"
#include "cloudconfigd/RecordSource.h"
#include "platform/https/HttpsClient.h"
#include "support/FakeClock.h"

namespace qb::testing {
namespace {

using cloudconfigd::Settings;
using Answer = LoopbackHttpsServer::Answer;

// Builds the canned answer that a test server's handler returns. With `silent` set, the test
// expects the lookup to end as unreachable, whatever status is given here.
Answer reply(int status, std::string body, std::vector<std::string> headers = {},
             bool silent = false) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  answer.silent = silent;
  return answer;
}

// Holds exactly two keys, which is why the tests that fetch it expect a record of size 2.
const std::string kRecordXml =
    "<plist><dict><key>IsMandatory</key><true/>"
    "<key>ConfigurationURL</key><string>https://mdm.example.test/enroll</string></dict></plist>";

class RecordSourceTest : public EnrollmentTest {
 protected:
  // Prepares a lookup against one test server. The test root certificate is written into the
  // sandbox, while `anchorFile` is given as a path seen from the sandbox root, so "/anchor.pem"
  // stands for `root_ / "anchor.pem"`. The one-second timeout keeps the silent case short.
  Settings settingsFor(const LoopbackHttpsServer& server) {
    writeFile(root_ / "anchor.pem", TestPki::shared().root().certificatePem);
    Settings settings;
    settings.serviceUrl = server.url("/devices");
    settings.anchorFile = "/anchor.pem";
    settings.timeout = std::chrono::seconds(1);
    return settings;
  }
};

TEST_F(RecordSourceTest, TheEnrollmentServiceAnswersWithARecordNoneOrAnError) {
  const auto& pki = TestPki::shared();
  struct Case {
    const char* name;
    Answer answer;
    // A positive value is the error code that the lookup must report.
    std::int64_t code;  // 0: a record; -1: no record
  };
  // An empty dictionary counts as "no record", just like a 404, while an array at the top level is
  // an error. The oversized body is one byte longer than `kMaxRecordBytes`, so it tests the limit
  // at its edge.
  const Case cases[] = {
      {"record", reply(200, kRecordXml), 0},
      {"no record", reply(404, ""), -1},
      {"empty record", reply(200, "<plist><dict/></plist>"), -1},
      {"server error", reply(500, "down"), cloudconfigd::kErrorServerStatus},
      {"not a record", reply(200, "<plist><array/></plist>"), cloudconfigd::kErrorBadRecord},
      {"too large", reply(200, std::string(cloudconfigd::kMaxRecordBytes + 1, ' ')),
       cloudconfigd::kErrorBadRecord},
      {"record with a plain URL",
       reply(200, "<plist><dict><key>ConfigurationURL</key><string>http://mdm.example.test/</string>"
                  "</dict></plist>"),
       cloudconfigd::kErrorUrlRefused},
      {"silent", reply(200, "", {}, true), cloudconfigd::kErrorUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request list, so the count of one further
    // down proves that the lookup asked once and did not retry, even after an error or a timeout.
    LoopbackHttpsServer server(&pki.tlsLeaf(), &pki.intermediate(),
                               [&](const LoopbackHttpsServer::Seen&) { return c.answer; });
    auto record = cloudconfigd::lookUpRecord(settingsFor(server));
    if (c.code == 0) {
      ASSERT_TRUE(record.has_value()) << record.error().localizedDescription();
      EXPECT_EQ(record->size(), 2u);
    } else if (c.code < 0) {
      // Having no record is a success with an empty dictionary, not an error, so callers have to
      // look at both.
      ASSERT_TRUE(record.has_value()) << record.error().localizedDescription();
      EXPECT_TRUE(record->empty());
    } else {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().domain(), "JXCloudConfigurationErrorDomain");
      EXPECT_EQ(record.error().code(), c.code);
    }
    // The device asks by its identity, as a property list.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0].head, ::testing::StartsWith("POST /devices"));
    EXPECT_THAT(server.requests()[0].body, ::testing::HasSubstr("<key>DeviceID</key>"));
  }
}

TEST_F(RecordSourceTest, TlsAndRedirectRulesHold) {
  const auto& pki = TestPki::shared();
  // Without a certificate this server speaks plain HTTP. It outlives both blocks below because it
  // is the target of the redirect, and its request list shows whether anything ever reached it.
  LoopbackHttpsServer plain(nullptr, nullptr, [](const auto&) { return reply(200, kRecordXml); });
  {
    // A certificate that does not verify: no anchor for the test CA.
    LoopbackHttpsServer server(&pki.tlsLeaf(), &pki.intermediate(),
                               [](const auto&) { return reply(200, kRecordXml); });
    Settings settings = settingsFor(server);
    // Everything else stays as in a lookup that works, so the missing anchor alone must cause the
    // failure.
    settings.anchorFile.clear();
    auto record = cloudconfigd::lookUpRecord(settings);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().code(), cloudconfigd::kErrorUnreachable);
    EXPECT_THAT(record.error().localizedDescription(), ::testing::HasSubstr("not reached"));
  }
  {
    // A redirect to plain HTTP is not followed, even to loopback with the allowance.
    LoopbackHttpsServer server(&pki.tlsLeaf(), &pki.intermediate(), [&](const auto&) {
      return reply(302, "", {"Location: " + plain.url("/devices")});
    });
    Settings settings = settingsFor(server);
    settings.allowLoopbackHttp = true;
    auto record = cloudconfigd::lookUpRecord(settings);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().code(), cloudconfigd::kErrorUnreachable);
    // The error code alone would not show that the redirect was refused; the empty request list
    // proves that the target was never contacted.
    EXPECT_TRUE(plain.requests().empty());
  }
  // Plain HTTP only with the allowance, and only to loopback.
  Settings settings;
  settings.serviceUrl = plain.url("/devices");
  EXPECT_FALSE(cloudconfigd::lookUpRecord(settings).has_value());
  // The URL is turned down before any request goes out, not after an answer has come back.
  EXPECT_TRUE(plain.requests().empty());
  settings.allowLoopbackHttp = true;
  EXPECT_TRUE(cloudconfigd::lookUpRecord(settings).has_value());
  // The second argument is the loopback allowance. Even when it is true, a host that is not
  // loopback and a scheme other than HTTP are refused, while a loopback address with a port
  // passes.
  EXPECT_FALSE(platform::https::urlIsAllowed("http://192.0.2.1/x", true));
  EXPECT_FALSE(platform::https::urlIsAllowed("ftp://127.0.0.1/x", true));
  EXPECT_TRUE(platform::https::urlIsAllowed("http://127.0.0.1:8080/x", true));
}

// The real daemon for a sandbox root: the library fetches the record an administrator put in
// place, and the hand-over leaves the has-record flag.
TEST_F(EnrollmentTest, TheDaemonServesTheRecordFileToTheLibrary) {
  startAgent();
  writeFile(root_ / "etc/quorbis/activation-record.plist", kRecordXml);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // The string has to stay alive until `execv`, because `argv` keeps a bare pointer into it.
    const std::string root = root_.string();
    const char* argv[] = {QUORBIS_CLOUDCONFIGD_PATH, "--root", root.c_str(), "--foreground",
                          nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    // Reached only if `execv` fails. `_Exit` leaves without running the exit handlers and static
    // destructors that the child inherited from the test process; 127 is the shell's usual status
    // for a command that could not be run.
    std::_Exit(127);
  }
  const auto socket =
      root_ / "run/quorbis/system" / std::string(enrollment::kEnrollServiceName);
  // The daemon starts on its own time, so its socket is polled for: at most 1000 waits of 10 ms,
  // about ten seconds. If it never appears, the loop just ends and the fetch below reports the
  // failure.
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::optional<plist::Dictionary> record;
  // An empty optional means that there was no error; the record itself comes back through the
  // argument.
  EXPECT_EQ(QBFetchActivationRecord(&record), std::nullopt);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size(), 2u);
  EXPECT_TRUE(flag(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));

  // The fetch has already set the flag. Removing it here makes the last check prove that the
  // trigger set it again.
  std::filesystem::remove(settingsFile(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));
  EXPECT_TRUE(QBGetActivationRecordTrigger());

  ::kill(daemon, SIGTERM);
  // `waitpid` blocks until the daemon is gone, which also makes the flag check that follows free
  // of a race.
  int status = 0;
  ::waitpid(daemon, &status, 0);
  // The daemon must handle SIGTERM and exit with 0; being killed by the signal would make
  // `WIFEXITED` false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The hand-over was answered before the lookup; the flag is there once the daemon has ended.
  EXPECT_TRUE(flag(QB_CloudConfigHasActivationRecordHintFlagFileLocation()));
}

}  // namespace
}  // namespace qb::testing
