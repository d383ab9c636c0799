// What the service manager is asked when the enrollment job is switched, through the machine's
// job control and through quorbis-jobctl, with a scripted systemctl that records its arguments
// and has no manager for the user "bob".
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <quorbis/foundation/ProcessSpawn.h>

#include <cstdio>

#include "EnrollmentFixture.h"
#include "jobctl/JobCtl.h"
#include "support/FakeUserDirectory.h"

namespace qb::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The unit name is the job's label with ".service" added; the tests that pass a label expect to
// see this form in the systemctl arguments.
constexpr const char* kUnit = "com.zorvane.KestrinAgent.enrollagent.service";

// Runs the real job control code against a scripted systemctl. Tests act first and then call
// `asked` to read, and at the same time clear, what the script recorded.
class EnrollmentJobsTest : public EnrollmentTest {
 protected:
  void SetUp() override {
    EnrollmentTest::SetUp();
    const auto bin = root_ / "bin";
    std::filesystem::create_directories(bin);
    // The script appends its arguments to the record file before deciding how to exit, so failed
    // runs are recorded as well. The blanks added around `$*` let the pattern match whole
    // arguments only: "--user -M bob@ --quiet stop" fails with status 1, whereas "--user --quiet
    // stop" succeeds.
    writeFile(bin / "systemctl",
              "#!/bin/sh\necho \"$*\" >> " + record_.string() +
                  "\ncase \" $* \" in *' -M bob@ '*) echo 'Failed to connect to bus' >&2; exit 1;; "
                  "esac\nexit 0\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
    // This setting leads the job control to the script instead of the system's own systemctl.
    writeFile(root_ / "etc/quorbis/service-manager", (bin / "systemctl").string() + "\n");
    // Not the fixture's recording job control: the machine's, as a process without an override
    // gets it.
    previous_ = platform::ProcessContext::process().install<platform::jobs::JobControl>(nullptr);
  }
  void TearDown() override {
    // Put back before the base fixture is torn down, so that its own override finds the state it
    // left when it ends.
    platform::ProcessContext::process().install<platform::jobs::JobControl>(previous_);
    EnrollmentTest::TearDown();
  }

  // What systemctl was asked since the last call, one line per run.
  std::vector<std::string> asked() {
    // Reading removes the record file, so each call reports only the runs since the one before. If
    // nothing ran, the file is missing and the list is empty, which is how tests prove that
    // systemctl was not called.
    std::vector<std::string> lines;
    if (!std::filesystem::exists(record_)) return lines;
    std::string text = readTextFile(record_);
    std::filesystem::remove(record_);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // For a last line without a newline, `end` is `npos` and the length becomes huge; `substr`
      // cuts it to what is left.
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // Initialized from `root_`, which is ready by then because the base class is constructed first.
  std::filesystem::path record_ = root_ / "asked";
  platform::jobs::JobControl* previous_ = nullptr;
};

// Adds the unit to the expected arguments, so `line("--user --quiet enable")` gives the whole
// recorded line for the enrollment job.
std::string line(std::string text) { return text + " " + kUnit; }

TEST_F(EnrollmentJobsTest, TheServiceManagerIsAskedForTheCallerOrEachUser) {
  struct Case {
    const char* name;
    uid_t caller;
    std::vector<std::string> loggedIn;
    std::optional<std::string> named;
    const char* verb;
    std::vector<std::string> expected;
    // The expected return value. It can be true although one manager failed, as in the case where
    // bob is one of several users.
    bool done;
    const char* logged;  // a failure the log must name, or null
  };
  // A caller other than root reaches just its own manager, without `-M`, even when a name is
  // given. Root without a name makes the machine-wide change first and then visits each logged-in
  // user; start and stop have no machine-wide step. Root with a name asks that user's manager
  // alone, and falls back to `--global` if an enable fails there. A disable does not fall back,
  // since that would switch the job off for everybody.
  const Case cases[] = {
      {"a user's own manager",
       501,
       {"ada"},
       std::nullopt,
       "enable",
       {line("--user --quiet enable")},
       true,
       nullptr},
      {"a user's own manager, off",
       501,
       {},
       "bob",
       "disable",
       {line("--user --quiet disable")},
       true,
       nullptr},
      {"every user from root",
       0,
       {"ada", "eve"},
       std::nullopt,
       "enable",
       {line("--global --quiet enable"), line("--user -M ada@ --quiet enable"),
        line("--user -M eve@ --quiet enable")},
       true,
       nullptr},
      {"every user, one without a manager",
       0,
       {"ada", "bob"},
       std::nullopt,
       "disable",
       {line("--global --quiet disable"), line("--user -M ada@ --quiet disable"),
        line("--user -M bob@ --quiet disable")},
       true,
       "the service manager of user bob did not take 'disable"},
      {"start reaches only the running managers",
       0,
       {"ada"},
       std::nullopt,
       "start",
       {line("--user -M ada@ --quiet start")},
       true,
       nullptr},
      {"nobody logged in", 0, {}, std::nullopt, "stop", {}, true, nullptr},
      {"another user from root",
       0,
       {},
       "ada",
       "enable",
       {line("--user -M ada@ --quiet enable")},
       true,
       nullptr},
      {"another user without a manager: enabled for the next login",
       0,
       {},
       "bob",
       "enable",
       {line("--user -M bob@ --quiet enable"), line("--global --quiet enable")},
       true,
       "machine-wide instead, for the next login of bob"},
      {"another user without a manager: not disabled for everyone",
       0,
       {},
       "bob",
       "disable",
       {line("--user -M bob@ --quiet disable")},
       false,
       "user bob did not take"},
      {"a name that would be an option",
       0,
       {},
       "-H",
       "enable",
       {},
       false,
       "not a user name for the service manager"},
      {"a session user with a host part never travels",
       0,
       {"ada@host"},
       std::nullopt,
       "start",
       {},
       true,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decides which branch is taken: uid 0 acts for others, any other uid for itself. Both
    // overrides last for one round of the loop.
    platform::ScopedOverride<platform::CallerIdentity> caller(
        platform::CallerIdentity{c.caller, c.caller == 0 ? 0u : 20u});
    platform::ScopedOverride<platform::jobs::SessionUsers> users(
        platform::jobs::SessionUsers{c.loggedIn});
    // Cleared so that a message from an earlier case can't satisfy this one.
    log_.clear();
    EXPECT_EQ(platform::jobs::runServiceManager(c.verb, kUnit, c.named), c.done);
    // The comparison includes the order of the runs, and an empty list demands that nothing was
    // run at all.
    EXPECT_THAT(asked(), ElementsAreArray(c.expected));
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged, platform::SystemLogType::Error));
    }
  }
}

TEST_F(EnrollmentJobsTest, TheMachineJobControlSwitchesTheJobAndRunsTheConfiguredTool) {
  platform::ScopedOverride<platform::jobs::SessionUsers> users(
      platform::jobs::SessionUsers{{"ada"}});
  // With no job control installed, this gives the machine's own, which is the one under test.
  auto& machine = platform::jobs::jobControl();
  EXPECT_TRUE(machine.setJobEnabled("com.zorvane.KestrinAgent.enrollagent", true));
  EXPECT_THAT(asked(), ElementsAreArray({line("--global --quiet enable"),
                                         line("--user -M ada@ --quiet enable")}));

  const auto tool = root_ / "bin/jobctl";
  // The tool records its arguments in the same file as the scripted systemctl and exits with 3, a
  // status that can't be mistaken for success or for the usual 1.
  writeFile(tool, "#!/bin/sh\necho jobctl \"$@\" >> " + record_.string() + "\nexit 3\n");
  ::chmod(tool.c_str(), 0755);
  writeFile(root_ / "etc/quorbis/control-tool", tool.string());
  auto status = machine.runControlTool({"remove", "-w", "x"});
  // A tool that ran and failed still yields a value, namely its exit status; the error side is for
  // something else.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  EXPECT_THAT(asked(), ElementsAreArray({"jobctl remove -w x"}));

  // A setting that is not an absolute path is not taken.
  writeFile(root_ / "etc/quorbis/control-tool", "jobctl");
  // The relative "jobctl" is passed over and the fallback "/x" comes back unchanged.
  EXPECT_EQ(platform::jobs::programFromSetting(platform::jobs::kControlToolSettingPath, "/x"),
            "/x");
}

// quorbis-jobctl, run in this process so that the scripted users apply.
class JobCtlTest : public EnrollmentJobsTest {
 protected:
  // Only bob is known to the directory. That is what lets the misspelled "bobb" be refused, while
  // "bob" gets as far as his manager.
  void SetUp() override {
    EnrollmentJobsTest::SetUp();
    directory_.addUser(FakeUserDirectory::makeUser("bob", 502));
  }
  // Runs the command with both of its output streams going into one memory buffer, kept in `err_`
  // for messages and checks. `text` and `size` are reliable only after `fclose`, so the copy is
  // made after that, and the buffer from `open_memstream` has to be released with `free`.
  int run(std::vector<std::string> arguments) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&text, &size);
    const int status = jobctl::runJobCtl(arguments, err, err);
    std::fclose(err);
    err_.assign(text, size);
    std::free(text);
    return status;
  }
  std::string err_;
  FakeUserDirectory directory_;
  platform::ScopedOverride<platform::UserDirectory> directoryScope_{directory_};
};

TEST_F(JobCtlTest, TheVerbsOfTheLibraryBecomeServiceManagerRuns) {
  const std::string definition =
      "/System/Library/LaunchAgents/com.zorvane.KestrinAgent.enrollagent.plist";
  // The definition the project ships.
  std::filesystem::create_directories(root_ / "System/Library/LaunchAgents");
  // The definition goes to the place in the sandbox that the absolute path stands for, so the
  // commands below can name it by that path.
  std::filesystem::copy_file(std::string(QUORBIS_SOURCE_DIR) + "/resources" + definition,
                             platform::underRoot(definition));
  platform::ScopedOverride<platform::jobs::SessionUsers> users(
      platform::jobs::SessionUsers{{"ada"}});

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> expected;
  };
  // With `-w` a load enables the job before it starts it, and an unload stops it before it
  // disables it; without `-w` an unload merely stops it. The statuses tell failures apart: 1 when
  // the service manager did not take the request, 2 for wrong usage, 3 for a definition that can't
  // be used. Bob's case gives 1 because the script has no manager for him and a disable is not
  // widened to everyone.
  const Case cases[] = {
      {{"load", "-w", definition},
       0,
       {line("--global --quiet enable"), line("--user -M ada@ --quiet enable"),
        line("--user -M ada@ --quiet start")}},
      {{"unload", definition}, 0, {line("--user -M ada@ --quiet stop")}},
      {{"unload", "-w", definition},
       0,
       {line("--user -M ada@ --quiet stop"), line("--global --quiet disable"),
        line("--user -M ada@ --quiet disable")}},
      {{"enable", "com.zorvane.KestrinAgent.enrollagent"},
       0,
       {line("--global --quiet enable"), line("--user -M ada@ --quiet enable")}},
      {{"remove", "-w", "com.zorvane.KestrinAgent.enrollagent"},
       0,
       {line("--user -M ada@ --quiet stop")}},
      {{"--user", "bob", "disable", "com.zorvane.KestrinAgent.enrollagent"},
       1,
       {line("--user -M bob@ --quiet disable")}},
      // A mistyped name is refused before its enable could fall back to every user.
      {{"--user", "bobb", "enable", "com.zorvane.KestrinAgent.enrollagent"}, 2, {}},
      {{"load", "/System/Library/LaunchAgents/missing.plist"}, 3, {}},
      {{"load", "relative.plist"}, 3, {}},
      {{"enable", "--now"}, 2, {}},
      {{"enable"}, 2, {}},
      {{"start", "x"}, 2, {}},
      {{"--help"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    EXPECT_EQ(run(c.arguments), c.status) << err_;
    // For the refused commands the empty list matters as much as the status: they must fail before
    // systemctl is run.
    EXPECT_THAT(asked(), ElementsAreArray(c.expected));
  }

  // A definition that names no job, or one that anybody could have written, is not acted on.
  writeFile(root_ / "System/Library/LaunchAgents/bad.plist", "<plist><dict/></plist>");
  EXPECT_EQ(run({"load", "/System/Library/LaunchAgents/bad.plist"}), 3);
  // The content is the same one that loaded above, so it is the write permission for group and
  // others alone that makes the command refuse it.
  std::filesystem::permissions(platform::underRoot(definition), std::filesystem::perms(0666));
  EXPECT_EQ(run({"load", definition}), 3);
  EXPECT_THAT(asked(), ::testing::IsEmpty());

  // Only the super-user names another user.
  platform::ScopedOverride<platform::CallerIdentity> caller(platform::CallerIdentity{501, 20});
  EXPECT_EQ(run({"--user", "ada", "enable", "x"}), 2);
  EXPECT_THAT(err_, HasSubstr("only the super-user"));
  EXPECT_EQ(run({"enable", "x"}), 0);
  EXPECT_THAT(asked(), ElementsAreArray({"--user --quiet enable x.service"}));
}

TEST(EnrollmentPrograms, HelpAndUsageErrors) {
  // Here the built programs themselves are run as separate processes, unlike the tests above that
  // call `runJobCtl` directly.
  for (const char* program : {QUORBIS_JOBCTL_PATH, QUORBIS_ENROLLAGENT_PATH}) {
    SCOPED_TRACE(program);
    for (const auto& [argument, expected] :
         std::vector<std::pair<std::string, int>>{{"--help", 0}, {"--bogus", 2}}) {
      process::SpawnOptions options;
      options.program = program;
      options.arguments = {argument};
      auto run = process::runCapturingOutput(options, 64 * 1024);
      ASSERT_TRUE(run.has_value());
      EXPECT_EQ(run->exitStatus, expected);
      // The text must appear in the captured output for `--help` and must not begin it for a wrong
      // option, so a script reading that output never mistakes usage text for a result.
      EXPECT_EQ(run->output.starts_with("usage: "), expected == 0);
    }
  }
}

}  // namespace
}  // namespace qb::testing
