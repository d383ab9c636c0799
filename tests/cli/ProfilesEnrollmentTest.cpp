// quorbis-profiles enrollment as built, on a sandbox root whose service manager and control tool
// are scripts that record what they are asked; and the whole enrollment against local services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../enrollment/LoopbackHttpsServer.h"
#include "SandboxCommands.h"
#include "common/ExitCodes.h"
#include "support/TempRoot.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

using testing::contains;
using testing::profiles;

// Needs no super-user: the tools are scripts that just write down their arguments. Tests put a
// record in place with cacheRecord, start the program with run and read what it asked of the tools
// with calls.
class EnrollmentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "var/db/Quorbis/Settings");
    std::filesystem::create_directories(root_ / "bin");
    // The managers of whoever is logged in on this machine are asked too (-M NAME@): not
    // recorded, as they differ from machine to machine (the enrollment tests check them).
    for (const char* name : {"systemctl", "jobctl"}) {
      // The arguments are padded with spaces so that "-M" is found as a whole word in any position
      // but the last, and such a call leaves before the echo. Other calls are appended to one file
      // shared by both scripts, which preserves the order between the two tools.
      const auto script = root_ / "bin" / name;
      qb::testing::writeFile(script, "#!/bin/sh\ncase \" $* \" in *' -M '*) exit 0;; esac\necho " +
                                         std::string(name) + " \"$@\" >> " +
                                         (root_ / "calls").string() + "\n");
      ::chmod(script.c_str(), 0755);
    }
    // These two files in the sandbox name the tools to use, so the program asks the scripts and
    // not the machine's own service manager.
    qb::testing::writeFile(root_ / "etc/quorbis/service-manager",
                           (root_ / "bin/systemctl").string());
    qb::testing::writeFile(root_ / "etc/quorbis/control-tool", (root_ / "bin/jobctl").string());
  }
  // Puts "enrollment" in front and the root at the end, so {"skip", "--json"} becomes "enrollment
  // skip --json --root <root>". The caller's first argument therefore stands where the action is
  // expected.
  qb::testing::ProgramOutcome run(std::vector<std::string> args,
                                  qb::testing::ProgramOptions options = {}) {
    args.insert(args.begin(), "enrollment");
    args.insert(args.end(), {"--root", root_.string()});
    return profiles(std::move(args), std::move(options));
  }
  // Writes the record straight into the settings folder, so no service or daemon is needed. It
  // carries a password on purpose, for the test that secrets are not shown.
  void cacheRecord(bool mandatory) {
    qb::testing::writeFile(
        root_ / "var/db/Quorbis/Settings/.cloudConfigRecordFound",
        std::string("<plist><dict><key>CloudConfigProfile</key><dict>"
                    "<key>OrganizationName</key><string>Example Org</string>"
                    "<key>EnrollmentPassword</key><string>hunter2</string>"
                    "<key>IsMandatory</key>") +
            (mandatory ? "<true/>" : "<false/>") + "</dict></dict></plist>");
  }
  // No file means that no recorded call was made, which reads as an empty string. The file is not
  // cleared between commands, so the text grows over a test.
  std::string calls() const {
    std::error_code ignored;
    return std::filesystem::exists(root_ / "calls", ignored)
               ? qb::testing::readTextFile(root_ / "calls")
               : std::string();
  }

  qb::testing::TempRoot root_{"qbce"};
};

TEST_F(EnrollmentCommand, StatusShowsTheFlagsAndTheRecordWithSecretsRedacted) {
  // Before any record exists, status still succeeds and gives null for it.
  auto empty = run({"status", "--json"});
  ASSERT_EQ(empty.status, cli::kExitOk) << empty.err;
  EXPECT_TRUE(contains(empty.out, R"("userSkippedEnrollment": false)")) << empty.out;
  EXPECT_TRUE(contains(empty.out, R"("record": null)")) << empty.out;

  cacheRecord(false);
  auto shown = run({"status", "--json"});
  ASSERT_EQ(shown.status, cli::kExitOk) << shown.err;
  EXPECT_TRUE(contains(shown.out, R"("OrganizationName": "Example Org")")) << shown.out;
  // The expected text holds a parenthesis followed by a quote, so the raw string needs a delimiter
  // of its own.
  EXPECT_TRUE(contains(shown.out, R"x("EnrollmentPassword": "(redacted)")x")) << shown.out;
  EXPECT_FALSE(contains(shown.out, "hunter2"));
  // The text form is checked too, as redacting the JSON alone would still show the password here.
  EXPECT_FALSE(contains(run({"status"}).out, "hunter2"));
}

// The steps share one root and one file of calls, so their order matters: the refusals come first,
// while an empty file still proves that no tool was asked.
TEST_F(EnrollmentCommand, SkipIsRefusedForAMandatoryRecordAndCompleteRemovesTheJob) {
  cacheRecord(true);
  auto refused = run({"skip", "--json"});
  EXPECT_EQ(refused.status, cli::kExitRefused) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "enrollment was not skipped")) << refused.out;
  EXPECT_TRUE(contains(run({"status", "--json"}).out, R"("userSkippedEnrollment": false)"));
  // The refusal has to come before the job is touched, or a mandatory enrollment would lose its
  // reminder although it was not skipped.
  EXPECT_EQ(calls(), "");

  // Only the super-user records a skip: anyone else is told so, not shown the state unchanged.
  cacheRecord(false);
  qb::testing::ProgramOptions asNobody;
  asNobody.uid = 65534;
  // Changing the uid takes the super-user, and the other user must be able to reach the program.
  // Where either fails, just this block is left out and the rest of the test still runs. The
  // record is not mandatory here, so the refusal can come from the user alone.
  if (::geteuid() == 0 && profiles({"--help"}, asNobody).status == 0) {
    auto notRoot = profiles({"enrollment", "skip", "--root", root_.string()}, asNobody);
    EXPECT_EQ(notRoot.status, cli::kExitRefused) << notRoot.out << notRoot.err;
    EXPECT_TRUE(contains(notRoot.err, "only the super-user")) << notRoot.err;
    EXPECT_EQ(calls(), "");
  }

  cacheRecord(false);
  auto skipped = run({"skip", "--json"});
  ASSERT_EQ(skipped.status, cli::kExitOk) << skipped.err;
  EXPECT_TRUE(contains(skipped.out, R"("userSkippedEnrollment": true)")) << skipped.out;
  // The exact calls in their order: the service manager disables the unit for all users, then the
  // control tool unloads the job and removes it.
  const std::string removal =
      "systemctl --global --quiet disable com.zorvane.KestrinAgent.enrollagent.service\n"
      "jobctl unload /System/Library/LaunchAgents/com.zorvane.KestrinAgent.enrollagent.plist\n"
      "jobctl remove -w com.zorvane.KestrinAgent.enrollagent\n";
  EXPECT_EQ(calls(), removal);

  // The record is mandatory again, yet complete succeeds: the rule that blocks a skip does not
  // block completing. The calls add up, so the same three lines appear a second time.
  cacheRecord(true);
  ASSERT_EQ(run({"complete"}).status, cli::kExitOk);
  EXPECT_EQ(calls(), removal + removal);
  EXPECT_EQ(run({"bogus"}).status, cli::kExitUsage);
  // run puts "--json" directly after "enrollment", where the action belongs.
  auto optionFirst = run({"--json"});
  EXPECT_EQ(optionFirst.status, cli::kExitUsage);
  EXPECT_TRUE(contains(optionFirst.err, "an action comes first")) << optionFirst.err;
}

}  // namespace
}  // namespace qb::profiles

// The whole enrollment on a sandbox root, as an administrator runs it: the record from a local
// enrollment service (an error, none, then one), the enrollment profile from the local management
// server the record names (its prompt, then the profile with credentials), installed through the
// tools module, unsigned and signed. The cloud-configuration daemon is the sandbox's, started and
// stopped with the agent.
namespace qb::profiles {
namespace {

using qb::testing::LoopbackHttpsServer;

// The sandbox's cloud-configuration daemons still running for `root`.
std::vector<pid_t> cloudConfigDaemonsFor(const std::string& root) {
  // Finds the daemons by their command lines in /proc, so it also sees those that the test did not
  // start itself.
  std::vector<pid_t> found;
  // The kernel separates arguments with NUL bytes, added here as characters because a string
  // literal would be cut at the first one. The last NUL ends the root's name, so /tmp/a does not
  // match a daemon for /tmp/ab. The marker expects --root right after the program's name.
  const std::string marker = std::string("quorbis-cloudconfigd") + '\0' + "--root" + '\0' + root +
                             '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have names made of digits alone; the rest of /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // A process may end while the folder is being read. The error code avoids an exception, and a
    // file that can no longer be read gives an empty command, which does not match.
    if (!std::filesystem::exists(entry.path() / "cmdline", ignored)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string command((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (command.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Every identifier and UUID is derived from `identifier`, so two profiles made here count as
// different ones. Both set the same preference, tilesize in org.example.enrolled, which the test
// looks for at its end.
std::string enrollmentProfile(const std::string& identifier) {
  return "<plist><dict><key>PayloadType</key><string>Configuration</string>"
         "<key>PayloadVersion</key><integer>1</integer>"
         "<key>PayloadIdentifier</key><string>" + identifier + "</string>"
         "<key>PayloadUUID</key><string>" + identifier + "-UUID</string>"
         "<key>PayloadContent</key><array><dict>"
         "<key>PayloadType</key><string>com.zorvane.Kestrin.preferences</string>"
         "<key>PayloadVersion</key><integer>1</integer>"
         "<key>PayloadIdentifier</key><string>" + identifier + ".prefs</string>"
         "<key>PayloadUUID</key><string>" + identifier + "-PREFS</string>"
         "<key>PayloadContent</key><dict><key>org.example.enrolled</key><dict>"
         "<key>tilesize</key><integer>32</integer></dict></dict></dict></array>"
         "<key>SetupConfiguration</key><dict/></dict></plist>";
}

// Adds to the scripted tools what real daemons need: the super-user, a certificate to trust and a
// configuration naming the local service. The tests' certificates come from a shared set, so the
// servers' chains lead to the anchor written here.
class EnrollmentEndToEnd : public EnrollmentCommand {
 protected:
  void SetUp() override {
    // Skipping returns before the base class has set anything up, and TearDown still runs
    // afterwards, which is why that checks IsSkipped.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemons of a sandbox run as the super-user";
    EnrollmentCommand::SetUp();
    qb::testing::writeFile(root_ / "anchor.pem", pki_.root().certificatePem);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // TearDown runs before the members are destroyed, so the processes are gone by the time
    // `root_` is.
    for (const pid_t pid : cloudConfigDaemonsFor(root_.string())) ::kill(pid, SIGKILL);
    for (const pid_t pid : testing::sandboxProcesses(root_.string())) ::kill(pid, SIGKILL);
  }
  // Has to be called before the first fetch. The anchor is given as "/anchor.pem" though the file
  // lies at the top of the sandbox, so the path is taken from the root. The short timeout keeps a
  // silent service from holding up the test.
  void useEnrollmentService(const std::string& url) {
    qb::testing::writeFile(root_ / "etc/quorbis/cloudconfigd.plist",
                           "<plist><dict><key>EnrollmentServiceURL</key><string>" + url +
                               "</string><key>AnchorCertificateFile</key><string>/anchor.pem"
                               "</string><key>TimeoutSeconds</key><integer>5</integer>"
                               "</dict></plist>");
  }
  // Tells just whether the file is there; what it contains has to be read separately.
  bool flag(const std::string& name) const {
    return std::filesystem::exists(root_ / "var/db/Quorbis/Settings" / name);
  }

  const qb::testing::TestPki& pki_ = qb::testing::TestPki::shared();
};

// The steps build on each other: the last fetch leaves the record that the installs need, and the
// checks that nothing was obtained come before the first install that succeeds.
TEST_F(EnrollmentEndToEnd, ARecordIsFetchedAndItsEnrollmentProfileInstalled) {
  const std::string unsignedProfile = enrollmentProfile("com.example.enrollment");
  const std::vector<std::uint8_t> signedProfile =
      pki_.sign(qb::testing::bytesOf(enrollmentProfile("com.example.enrollment.signed")),
                {&pki_.leaf()});
  // The management server's handler reads this by reference on each request, so the test can
  // switch the answer without a new server. It is declared before the server and therefore
  // outlives it.
  bool answerSigned = false;
  LoopbackHttpsServer management(
      &pki_.tlsLeaf(), &pki_.intermediate(), [&](const LoopbackHttpsServer::Seen& seen) {
        LoopbackHttpsServer::Answer answer;
        // "ada:s3cret"
        if (seen.head.find("Authorization: Basic YWRhOnMzY3JldA==") == std::string::npos) {
          // Any request without exactly these credentials gets the prompt as its body, which
          // install is expected to show to the user.
          answer.status = 401;
          answer.body = "  Sign in with your directory account\n";
        } else {
          // A signed profile is binary, so it is copied by its iterators; a copy that stops at a
          // NUL byte would cut it short.
          answer.body = answerSigned ? std::string(signedProfile.begin(), signedProfile.end())
                                     : unsignedProfile;
        }
        return answer;
      });
  // Changed between commands, while no fetch is waiting for an answer.
  int serviceStatus = 500;
  LoopbackHttpsServer enrollment(&pki_.tlsLeaf(), &pki_.intermediate(), [&](const auto&) {
    LoopbackHttpsServer::Answer answer;
    answer.status = serviceStatus;
    if (serviceStatus == 200) {
      // The record points at the other server, so `management` has to exist before this handler
      // can run.
      answer.body = "<plist><dict><key>ConfigurationURL</key><string>" +
                    management.url("/enroll") +
                    "</string><key>OrganizationName</key><string>Example Org</string>"
                    "<key>IsMandatory</key><false/></dict></plist>";
    }
    return answer;
  });
  useEnrollmentService(enrollment.url("/devices"));

  struct Fetch {
    const char* name;
    int serviceStatus;
    int exitStatus;
    bool hasRecord;
  };
  // Having no record is a valid answer and exits with success, while a server error is a failure;
  // both set the not-found flag, so the exit status is what tells them apart. The record comes
  // last because the steps below need it.
  const Fetch fetches[] = {{"server error", 500, cli::kExitFailure, false},
                           {"no record", 404, cli::kExitOk, false},
                           {"record", 200, cli::kExitOk, true}};
  for (const Fetch& f : fetches) {
    SCOPED_TRACE(f.name);
    serviceStatus = f.serviceStatus;
    const auto fetched = run({"fetch", "--json"});
    EXPECT_EQ(fetched.status, f.exitStatus) << fetched.out << fetched.err;
    EXPECT_EQ(flag(".cloudConfigHasActivationRecord"), f.hasRecord);
    EXPECT_EQ(flag(".cloudConfigRecordNotFound"), !f.hasRecord);
    EXPECT_EQ(flag(".cloudConfigRecordFound"), f.hasRecord);
    if (f.hasRecord) {
      EXPECT_TRUE(contains(fetched.out, R"("OrganizationName": "Example Org")")) << fetched.out;
    }
    // The daemon went with the command that started it.
    EXPECT_TRUE(cloudConfigDaemonsFor(root_.string()).empty());
  }
  // One request for each fetch: the server error is not retried within the command.
  ASSERT_EQ(enrollment.requests().size(), 3u);
  // The record found, the reminder is switched on.
  EXPECT_TRUE(contains(calls(), "jobctl load -w")) << calls();

  // For a user the directory does not know: nothing is asked of the server.
  const auto noUser = run({"install", "--json", "--user", "no-such-user-here"});
  EXPECT_EQ(noUser.status, cli::kExitNotFound) << noUser.out << noUser.err;
  EXPECT_TRUE(management.requests().empty());

  // The server asks for credentials: its prompt is shown, nothing is obtained or installed.
  const auto prompted = run({"install", "--json"});
  EXPECT_EQ(prompted.status, cli::kExitRefused) << prompted.out << prompted.err;
  EXPECT_TRUE(contains(prompted.out, "Sign in with your directory account")) << prompted.out;
  EXPECT_FALSE(flag(".cloudConfigProfileObtained"));
  EXPECT_FALSE(flag(".cloudConfigProfileInstalled"));

  // The flags from the unsigned round still exist in the signed one, so their presence proves
  // little there. What shows that the second profile went in is the identifier inside the
  // installed file and the list of profiles.
  for (bool isSigned : {false, true}) {
    SCOPED_TRACE(isSigned ? "signed" : "unsigned");
    answerSigned = isSigned;
    // The password goes in through standard input, the second member of the options, and so does
    // not appear among the arguments. The newline has to be stripped, or the credentials would not
    // match the server's.
    const auto installed =
        run({"install", "--json", "--account", "ada", "--password-stdin"}, {{}, "s3cret\n", {}});
    ASSERT_EQ(installed.status, cli::kExitOk) << installed.out << installed.err;
    EXPECT_FALSE(contains(installed.out + installed.err, "s3cret"));
    EXPECT_TRUE(flag(".cloudConfigProfileObtained"));
    EXPECT_TRUE(flag(".cloudConfigProfileInstalled"));
    const std::string identifier =
        isSigned ? "com.example.enrollment.signed" : "com.example.enrollment";
    // The closing tag is part of the search because "com.example.enrollment" is also the beginning
    // of the signed profile's identifier. The quotes in the list check below do the same.
    EXPECT_TRUE(contains(qb::testing::readTextFile(
                             root_ / "var/db/Quorbis/Settings/.cloudConfigProfileInstalled"),
                         "<string>" + identifier + "</string>"));
    const auto listed = testing::profiles({"list", "--json", "--root", root_.string()});
    ASSERT_EQ(listed.status, cli::kExitOk) << listed.err;
    EXPECT_TRUE(contains(listed.out, "\"" + identifier + "\"")) << listed.out;
  }
  EXPECT_TRUE(contains(qb::testing::readTextFile(
                           root_ / "Library/Managed Preferences/org.example.enrolled.plist"),
                       "tilesize"));

  // Kept running on request, the daemon goes on serving the root.
  const auto kept = run({"fetch", "--keep-running"});
  EXPECT_EQ(kept.status, cli::kExitOk) << kept.err;
  EXPECT_TRUE(contains(kept.err, "cloud-configuration daemon for")) << kept.err;
  EXPECT_EQ(cloudConfigDaemonsFor(root_.string()).size(), 1u);
}

}  // namespace
}  // namespace qb::profiles
