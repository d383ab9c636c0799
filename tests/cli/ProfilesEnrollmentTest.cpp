// quorbis-profiles enrollment as built, on a sandbox root whose service manager and control tool
// are scripts that record what they are asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "SandboxCommands.h"
#include "common/ExitCodes.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

using testing::contains;
using testing::profiles;

class EnrollmentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "var/db/Quorbis/Settings");
    std::filesystem::create_directories(root_ / "bin");
    // The managers of whoever is logged in on this machine are asked too (-M NAME@): not
    // recorded, as they differ from machine to machine (the enrollment tests check them).
    for (const char* name : {"systemctl", "jobctl"}) {
      const auto script = root_ / "bin" / name;
      qb::testing::writeFile(script, "#!/bin/sh\ncase \" $* \" in *' -M '*) exit 0;; esac\necho " +
                                         std::string(name) + " \"$@\" >> " +
                                         (root_ / "calls").string() + "\n");
      ::chmod(script.c_str(), 0755);
    }
    qb::testing::writeFile(root_ / "etc/quorbis/service-manager",
                           (root_ / "bin/systemctl").string());
    qb::testing::writeFile(root_ / "etc/quorbis/control-tool", (root_ / "bin/jobctl").string());
  }
  qb::testing::ProgramOutcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "enrollment");
    args.insert(args.end(), {"--root", root_.string()});
    return profiles(std::move(args));
  }
  void cacheRecord(bool mandatory) {
    qb::testing::writeFile(
        root_ / "var/db/Quorbis/Settings/.cloudConfigRecordFound",
        std::string("<plist><dict><key>CloudConfigProfile</key><dict>"
                    "<key>OrganizationName</key><string>Example Org</string>"
                    "<key>EnrollmentPassword</key><string>hunter2</string>"
                    "<key>IsMandatory</key>") +
            (mandatory ? "<true/>" : "<false/>") + "</dict></dict></plist>");
  }
  std::string calls() const {
    std::error_code ignored;
    return std::filesystem::exists(root_ / "calls", ignored)
               ? qb::testing::readTextFile(root_ / "calls")
               : std::string();
  }

  qb::testing::TempRoot root_{"qbce"};
};

TEST_F(EnrollmentCommand, StatusShowsTheFlagsAndTheRecordWithSecretsRedacted) {
  auto empty = run({"status", "--json"});
  ASSERT_EQ(empty.status, cli::kExitOk) << empty.err;
  EXPECT_TRUE(contains(empty.out, R"("userSkippedEnrollment": false)")) << empty.out;
  EXPECT_TRUE(contains(empty.out, R"("record": null)")) << empty.out;

  cacheRecord(false);
  auto shown = run({"status", "--json"});
  ASSERT_EQ(shown.status, cli::kExitOk) << shown.err;
  EXPECT_TRUE(contains(shown.out, R"("OrganizationName": "Example Org")")) << shown.out;
  EXPECT_TRUE(contains(shown.out, R"x("EnrollmentPassword": "(redacted)")x")) << shown.out;
  EXPECT_FALSE(contains(shown.out, "hunter2"));
  EXPECT_FALSE(contains(run({"status"}).out, "hunter2"));
}

TEST_F(EnrollmentCommand, SkipIsRefusedForAMandatoryRecordAndCompleteRemovesTheJob) {
  cacheRecord(true);
  auto refused = run({"skip", "--json"});
  EXPECT_EQ(refused.status, cli::kExitRefused) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "enrollment was not skipped")) << refused.out;
  EXPECT_TRUE(contains(run({"status", "--json"}).out, R"("userSkippedEnrollment": false)"));
  EXPECT_EQ(calls(), "");

  // Only the super-user records a skip: anyone else is told so, not shown the state unchanged.
  cacheRecord(false);
  qb::testing::ProgramOptions asNobody;
  asNobody.uid = 65534;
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
  const std::string removal =
      "systemctl --global --quiet disable com.zorvane.KestrinAgent.enrollagent.service\n"
      "jobctl unload /System/Library/LaunchAgents/com.zorvane.KestrinAgent.enrollagent.plist\n"
      "jobctl remove -w com.zorvane.KestrinAgent.enrollagent\n";
  EXPECT_EQ(calls(), removal);

  cacheRecord(true);
  ASSERT_EQ(run({"complete"}).status, cli::kExitOk);
  EXPECT_EQ(calls(), removal + removal);
  EXPECT_EQ(run({"bogus"}).status, cli::kExitUsage);
}

}  // namespace
}  // namespace qb::profiles
