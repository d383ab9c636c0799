// quorbis-profiles install, list, remove and status as built, on a sandbox root: the command puts
// in place what the root lacks, starts the agent (and, through the tools module, the plug-ins)
// and stops them again; the sample profiles of examples/ go in and out; each failure has its own
// exit status; an ordinary user's removal is held by the removal password.
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "agent/AgentRoutines.h"
#include "agent/StoreCommands.h"
#include "agent/StoreProtocol.h"
#include "platform/base/FileSystemRoot.h"
#include "support/FakeAgent.h"
#include "support/TempRoot.h"
#include "SandboxCommands.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOptions;
using qb::testing::ProgramOutcome;

constexpr uid_t kNobody = 65534;
const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";
constexpr const char* kPreferencesId = "org.quorbis.examples.custom-preferences";
constexpr const char* kPasswordId = "org.quorbis.examples.removal-password";
constexpr const char* kSignedId = "org.quorbis.examples.signed-preferences";

using testing::contains;
using testing::profiles;

// In a forked child: runs `args` (the program first) with exactly the environment `env`; never
// returns.
[[noreturn]] void execInChild(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  std::_Exit(127);
}

class ProfilesSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    documents_ = root_ / "documents";
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), 0755);
    for (const char* name : {"custom-preferences.qbprofile", "removal-password.qbprofile",
                             "signed-preferences.qbprofile"}) {
      fs::copy_file(kExamples / name, documents_ / name);
      ::chmod((documents_ / name).c_str(), 0644);
    }
  }

  void TearDown() override {
    if (IsSkipped()) return;
    stopEverything();
  }

  std::string document(const char* name) const { return (documents_ / name).string(); }
  std::string root() const { return root_.string(); }

  std::vector<pid_t> runningProcesses() { return testing::sandboxProcesses(root()); }

  void stopEverything() {
    for (pid_t pid : runningProcesses()) ::kill(pid, SIGKILL);
  }

  std::optional<plist::Value> managedPreferences(const std::string& user,
                                                 const std::string& domain) const {
    fs::path file = root_ / "Library/Managed Preferences";
    if (!user.empty()) file /= user;
    file /= domain + ".plist";
    if (!fs::exists(file)) return std::nullopt;
    plist::ReadResult value = plist::read(qb::testing::readFile(file));
    return value ? std::optional<plist::Value>(*value) : std::nullopt;
  }

  qb::testing::TempRoot root_{"qbs"};
  fs::path documents_;
};

TEST_F(ProfilesSandbox, InstallsListsAndRemovesTheSamplesAndStopsWhatItStarted) {
  const ProgramOutcome installed =
      profiles({"install", "--root", root(), "--path", document("custom-preferences.qbprofile")});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_TRUE(
      contains(installed.out, std::string("(") + kPreferencesId + ") for the device (unsigned)."))
      << installed.out;
  EXPECT_EQ(managedPreferences("", "org.quorbis.examples.dock"),
            plist::Value(plist::Dictionary{
                {"tilesize", 48}, {"orientation", "bottom"}, {"autohide", true}}));
  // The agent and the plug-ins it took are gone again; status says so and fails.
  EXPECT_TRUE(runningProcesses().empty());
  EXPECT_EQ(profiles({"status", "--root", root()}).status, 5);

  // The signed sample, with its CA made a trust anchor of the sandbox.
  fs::create_directories(root_ / "etc/quorbis/anchors");
  fs::copy_file(kExamples / "test-ca.pem", root_ / "etc/quorbis/anchors/test-ca.pem");
  const ProgramOutcome signedInstall =
      profiles({"install", "--root", root(), "--path", document("signed-preferences.qbprofile")});
  ASSERT_EQ(signedInstall.status, 0) << signedInstall.err;
  EXPECT_TRUE(contains(signedInstall.out, "signed, trusted: Quorbis Examples Profile Signer"));

  const ProgramOutcome listed = profiles({"list", "--json", "--device", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, R"({"ok": true, "profiles": [{"identifier": ")")) << listed.out;
  EXPECT_TRUE(contains(listed.out, kPreferencesId));
  EXPECT_TRUE(contains(listed.out, kSignedId));
  EXPECT_TRUE(contains(listed.out, R"("installedFor": "device")"));

  const ProgramOutcome removed =
      profiles({"remove", "--root", root(), "--identifier", kPreferencesId});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(contains(removed.out, "from the device."));
  EXPECT_FALSE(managedPreferences("", "org.quorbis.examples.dock").has_value());
  EXPECT_TRUE(managedPreferences("", "org.quorbis.examples.updates").has_value());
  const ProgramOutcome rest = profiles({"list", "--root", root()});
  EXPECT_TRUE(contains(rest.out, "1 profile is installed:")) << rest.out;
  EXPECT_FALSE(contains(rest.out, kPreferencesId));
  EXPECT_TRUE(runningProcesses().empty());
}

TEST_F(ProfilesSandbox, EveryKindOfFailureHasItsExitStatusAndNamesTheReason) {
  qb::testing::writeFile(documents_ / "broken.qbprofile", "<plist><dict><key>x</key></plist>");
  const std::string broken = document("broken.qbprofile");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"install", "--path", broken}, 1, "broken.qbprofile: not a valid profile document: "},
      {{"install", "--path", document("custom-preferences.qbprofile"), "--user", "no-such-user"},
       4,
       "user 'no-such-user': no such user"},
      {{"remove", "--identifier", "org.example.absent"},
       4,
       "org.example.absent: no such profile is installed for the device"},
      {{"remove", "--identifier", kPreferencesId, "--password", "x"}, 2, "unknown option"},
      {{"list", "--all", "--device"}, 2, "at most one of --user, --all and --device"},
      {{"install"}, 2, "missing --path FILE"},
      {{"remove"}, 2, "missing --identifier ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--root", root()});
    const ProgramOutcome run = profiles(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
  // The JSON form of a failure, on standard output.
  const ProgramOutcome json = profiles({"install", "--json", "--root", root(), "--path", broken});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, R"({"ok": false, "result": "failed", "subject": ")")) << json.out;
  EXPECT_TRUE(contains(json.out, R"("error": {"domain": ")")) << json.out;
  EXPECT_TRUE(runningProcesses().empty());
}

// An agent that answers the lookup but not the listing: it dies in the middle of the command, or
// refuses it. What the listing would have said is unknown, so no command shows an empty list or
// takes the profile for absent.
TEST_F(ProfilesSandbox, AListingThatFailsIsAFailureNeverAnEmptyList) {
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "the agent dies mid-command" : "the agent answers -36");
    const std::string previousRoot = platform::fileSystemRoot();
    platform::setFileSystemRoot(root());
    auto agent = std::make_unique<qb::testing::FakeAgent>([dies](const qb::testing::FakeRequest&) {
      if (dies) return qb::testing::FakeAnswer::close();
      plist::Dictionary reply;
      reply.set(agent::store_keys::kProfilesArray, plist::Array{});
      return qb::testing::FakeAnswer::buffers({qb::testing::binaryOf(reply)}, -36);
    });
    platform::setFileSystemRoot(previousRoot);
    const int expected = dies ? 5 : 1;

    for (const char* scope : {"--all", "--device"}) {
      const ProgramOutcome listed = profiles({"list", "--json", "--root", root(), scope});
      EXPECT_EQ(listed.status, expected) << listed.out << listed.err;
      EXPECT_FALSE(contains(listed.out, R"("profiles")")) << listed.out;
      EXPECT_TRUE(
          contains(listed.out, dies ? R"("result": "unavailable")" : R"("result": "failed")"))
          << listed.out;
      const ProgramOutcome text = profiles({"list", "--root", root(), scope});
      EXPECT_EQ(text.status, expected);
      EXPECT_FALSE(contains(text.out, "No profiles are installed")) << text.out;
      EXPECT_TRUE(contains(text.err, "cannot list the profiles")) << text.err;
    }
    const ProgramOutcome removed =
        profiles({"remove", "--root", root(), "--identifier", kPreferencesId});
    EXPECT_EQ(removed.status, expected) << removed.err;
    EXPECT_FALSE(contains(removed.err, "no such profile")) << removed.err;

    const ProgramOutcome status = profiles({"status", "--json", "--root", root()});
    EXPECT_EQ(status.status, expected) << status.out;
    EXPECT_TRUE(contains(status.out, R"("ok": false)")) << status.out;
    EXPECT_TRUE(contains(status.out, R"("profiles": null)")) << status.out;

    // Nothing was sent that changes the store.
    EXPECT_GT(agent->requestCount(), 0u);
    for (const auto& request : agent->requests()) {
      if (request.id != agent::kRoutinePersistentStoreCmd) continue;
      EXPECT_TRUE(agent::isListingCommand(request.integer(0))) << request.integer(0);
    }
    agent.reset();
  }
}

TEST_F(ProfilesSandbox, AnOrdinaryUsersRemovalIsHeldByTheRemovalPassword) {
  // The ordinary user runs the build tree's program; skip where it cannot reach it.
  if (profiles({"--help"}, {{}, {}, kNobody}).status != 0) {
    GTEST_SKIP() << "the build tree is not reachable by an ordinary user here";
  }
  // The super-user starts the sandbox's agent and plug-ins and leaves them running.
  const ProgramOutcome started = profiles({"install", "--keep-running", "--root", root(), "--path",
                                           document("removal-password.qbprofile")});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(contains(started.err, "keeps running"));
  // The agent and both plug-ins, which the tools module found under the sandbox root.
  EXPECT_EQ(runningProcesses().size(), 3u);

  const ProgramOptions asNobody{{}, {}, kNobody};
  const ProgramOutcome mine = profiles({"install", "--root", root(), "--user", "nobody", "--path",
                                        document("removal-password.qbprofile")},
                                       asNobody);
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  // The device is not an ordinary user's to change.
  const ProgramOutcome device = profiles(
      {"install", "--root", root(), "--path", document("signed-preferences.qbprofile")}, asNobody);
  EXPECT_EQ(device.status, 3) << device.err;

  const std::vector<std::string> remove = {"remove",    "--root",          root(),
                                           "--user",    "nobody",          "--identifier",
                                           kPasswordId, "--password-stdin"};
  const ProgramOutcome wrong = profiles(remove, {{}, "not-the-password\n", kNobody});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_TRUE(contains(wrong.err, "removal is locked (the password does not match")) << wrong.err;
  EXPECT_FALSE(contains(wrong.err, "not-the-password"));
  EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  const ProgramOutcome right = profiles(remove, {{}, "quorbis-demo\n", kNobody});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_FALSE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());

  const ProgramOutcome none = profiles(remove, {{}, "", kNobody});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "no password on standard input")) << none.err;
}

// A file of /proc/PID. A process may end while it is read: what could not be read is empty.
std::string readProcFile(const std::string& pid, const char* file) {
  std::string text;
  const int fd = ::open(("/proc/" + pid + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// The processes that run for a root: the agent (by its --root argument) and the plug-ins (by
// the root and service name in their environment), zombies left out. Kind "agent" or the
// service name.
std::map<pid_t, std::string> processesForRoot(const std::string& root) {
  std::map<pid_t, std::string> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto slurp = [&](const char* file) { return readProcFile(name, file); };
    const std::string stat = slurp("stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] == 'Z') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string cmdline = slurp("cmdline");
    if (cmdline.find("quorbis-agentd") != std::string::npos &&
        cmdline.find(std::string("--root") + '\0' + root + '\0') != std::string::npos) {
      found[pid] = "agent";
      continue;
    }
    const std::string environ = '\0' + slurp("environ");
    const std::string rootEntry = std::string("\0QUORBIS_ROOT=", 14) + root + '\0';
    const std::string serviceKey("\0QUORBIS_SERVICE_NAME=", 22);
    const auto service = environ.find(serviceKey);
    if (environ.find(rootEntry) != std::string::npos && service != std::string::npos) {
      const auto begin = service + serviceKey.size();
      found[pid] = environ.substr(begin, environ.find('\0', begin) - begin);
    }
  }
  return found;
}

// What is left running, for a failure message: each process and what it is.
std::string describe(const std::map<pid_t, std::string>& left) {
  std::string text = std::to_string(left.size()) + " left:";
  for (const auto& [pid, kind] : left) text += " " + std::to_string(pid) + " (" + kind + ")";
  return text;
}

std::string numberedProfile(int n) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5A1D0000-0000-4000-8000-%012d", n);
  char payloadUuid[40];
  std::snprintf(payloadUuid, sizeof payloadUuid, "5A1D0001-0000-4000-8000-%012d", n);
  const std::string id = "org.example.concurrent." + std::to_string(n);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>PayloadType</key><string>Configuration</string>"
         "<key>PayloadVersion</key><integer>1</integer>"
         "<key>PayloadIdentifier</key><string>" + id + "</string>"
         "<key>PayloadUUID</key><string>" + uuid + "</string>"
         "<key>PayloadDisplayName</key><string>Concurrent " + std::to_string(n) + "</string>"
         "<key>PayloadContent</key><array><dict>"
         "<key>PayloadType</key><string>com.zorvane.Kestrin.preferences</string>"
         "<key>PayloadVersion</key><integer>1</integer>"
         "<key>PayloadIdentifier</key><string>" + id + ".settings</string>"
         "<key>PayloadUUID</key><string>" + payloadUuid + "</string>"
         "<key>PayloadContent</key><dict><key>" + id + "</key><dict>"
         "<key>value</key><integer>" + std::to_string(n) + "</integer></dict></dict>"
         "</dict></array></dict></plist>\n";
}

// Many commands at once on a root where nothing runs yet: they share one agent and one copy of
// each plug-in, none fails for another's start or stop, and the last one out leaves nothing
// running and no lease held.
TEST_F(ProfilesSandbox, ConcurrentCommandsOnAColdRootShareOneAgentAndLeaveNothingRunning) {
  constexpr int kCommands = 80;
  constexpr int kInstalls = 40;
  std::vector<std::vector<std::string>> commands;
  for (int n = 0; n < kCommands; ++n) {
    if (n % 2 == 0 && n / 2 < kInstalls) {
      const fs::path file = documents_ / ("concurrent-" + std::to_string(n / 2) + ".qbprofile");
      qb::testing::writeFile(file, numberedProfile(n / 2));
      ::chmod(file.c_str(), 0644);
      commands.push_back({"install", "--root", root(), "--path", file.string()});
    } else {
      commands.push_back({"list", "--root", root()});
    }
  }

  // Every command waits for the same start, so that they arrive together.
  int start[2];
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  const std::vector<std::string> env = qb::testing::programEnvironment({});
  std::vector<pid_t> children;
  for (int n = 0; n < kCommands; ++n) {
    std::vector<std::string> args = commands[n];
    args.insert(args.begin(), QUORBIS_PROFILES);
    const std::string out = (documents_ / ("out." + std::to_string(n))).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int input = ::open("/dev/null", O_RDONLY);
      if (output < 0 || input < 0) std::_Exit(126);
      ::dup2(input, 0);
      ::dup2(output, 1);
      ::dup2(output, 2);
      ::close(start[1]);
      char c;
      (void)!::read(start[0], &c, 1);
      execInChild(args, env);
    }
    children.push_back(pid);
  }

  // While they run: never two agents at once. A child of the agent is no second agent: it has the
  // agent's command line until it runs its own program, and the leak checker of a sanitizer build
  // forks one as the agent ends. Nor is an agent that is ending: its memory is already given back.
  std::atomic<bool> done{false};
  std::size_t mostAgents = 0;
  std::string twoAgents;  // what ran when two agents were seen (for the failure message)
  std::thread watcher([&] {
    while (!done.load()) {
      std::map<pid_t, std::vector<std::string>> agents;  // the fields of each one's stat
      for (const auto& [pid, kind] : processesForRoot(root())) {
        if (kind != "agent") continue;
        const std::string stat = readProcFile(std::to_string(pid), "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;  // gone meanwhile
        // Fields from the state on: state, parent, ..., the virtual size is the 21st.
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        if (fields.size() < 21 || fields[20] == "0") continue;
        agents[pid] = std::move(fields);
      }
      std::size_t running = 0;
      std::string seen;
      for (const auto& [pid, fields] : agents) {
        if (agents.count(static_cast<pid_t>(std::stol(fields[1]))) != 0) continue;
        ++running;
        seen += "[" + std::to_string(pid) + " state " + fields[0] + " parent " + fields[1] + "] ";
      }
      if (running > mostAgents) {
        mostAgents = running;
        if (running > 1) twoAgents = seen;
      }
    }
  });
  ::close(start[0]);
  ::close(start[1]);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  done.store(true);
  watcher.join();

  for (int n = 0; n < kCommands; ++n) {
    EXPECT_EQ(statuses[n], 0) << ::testing::PrintToString(commands[n]) << ": "
                              << std::string([&] {
                                   auto bytes = qb::testing::readFile(
                                       documents_ / ("out." + std::to_string(n)));
                                   return std::string(bytes.begin(), bytes.end());
                                 }());
  }
  EXPECT_EQ(mostAgents, 1u) << twoAgents;
  const std::vector<std::uint8_t> log = qb::testing::readFile(root_ / "var/log/quorbis-agentd.log");
  EXPECT_FALSE(contains(std::string(log.begin(), log.end()), "another agent"));

  // Nothing runs for the root any more: a plug-in copy that lost the race for its name ends
  // by itself at once, anything else would be left over.
  std::map<pid_t, std::string> left = processesForRoot(root());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processesForRoot(root());
  }
  EXPECT_TRUE(left.empty()) << describe(left);
  // No process kept the lease.
  const int lease = ::open((root_ / "run/quorbis-profiles/lease").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  EXPECT_EQ(::flock(lease, LOCK_EX | LOCK_NB), 0);
  ::close(lease);

  const ProgramOutcome listed = profiles({"list", "--json", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (int n = 0; n < kInstalls; ++n) {
    EXPECT_TRUE(contains(listed.out, "\"org.example.concurrent." + std::to_string(n) + "\""))
        << n;
  }
  EXPECT_TRUE(processesForRoot(root()).empty());
}

// A command killed while it holds the lease gives it back with its process: the next command
// is the last one out and stops what the killed one started.
TEST_F(ProfilesSandbox, AKilledCommandLeavesNoLeaseAndItsAgentIsStoppedByTheNext) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args = {QUORBIS_PROFILES, "install", "--root", root(), "--path",
                                     document("custom-preferences.qbprofile")};
    const std::vector<std::string> env = qb::testing::programEnvironment({});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      execInChild(args, env);
    }
    // Killed once its agent runs (or, if it is done by then, after it ended).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool ended = false;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      bool agent = false;
      for (const auto& [p, kind] : processesForRoot(root())) agent = agent || kind == "agent";
      if (agent || std::chrono::steady_clock::now() > deadline) break;
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    const ProgramOutcome next = profiles({"list", "--root", root()});
    EXPECT_EQ(next.status, 0) << next.err;
    const std::map<pid_t, std::string> left = processesForRoot(root());
    EXPECT_TRUE(left.empty()) << describe(left);
    for (const auto& [p, kind] : left) ::kill(p, SIGKILL);
  }
}

// Replacing a profile removes it, so a revision without locks cannot take a locked profile's
// place: root installs, for nobody, one profile locked by a removal password and one whose removal
// is disallowed; nobody's lock-free revisions of both are refused (exit 3), as are its removals,
// and both locked profiles stay installed with their payloads. With the password the revision
// goes in.
TEST_F(ProfilesSandbox, AnOrdinaryUserCannotReplaceALockedProfileByARevisionWithoutLocks) {
  if (profiles({"--help"}, {{}, {}, kNobody}).status != 0) {
    GTEST_SKIP() << "the build tree is not reachable by an ordinary user here";
  }
  auto rewrite = [this](const char* from, const char* to, auto change) {
    plist::ReadResult read = plist::read(qb::testing::readFile(documents_ / from));
    ASSERT_TRUE(read.has_value());
    plist::Dictionary profile = *read->asDictionary();
    change(profile);
    plist::WriteResult xml = plist::writeXml(plist::Value(std::move(profile)));
    ASSERT_TRUE(xml.has_value());
    qb::testing::writeFile(documents_ / to, std::string(xml->begin(), xml->end()));
    ::chmod((documents_ / to).c_str(), 0644);
  };
  // The disallowed one, and each lock-free revision under its own UUID.
  rewrite("custom-preferences.qbprofile", "fixed.qbprofile",
          [](plist::Dictionary& p) { p.set("PayloadRemovalDisallowed", true); });
  rewrite("custom-preferences.qbprofile", "fixed-free.qbprofile",
          [](plist::Dictionary& p) { p.set("PayloadUUID", "5A1B7C3D-0000-4000-8000-00000000F1EE"); });
  rewrite("removal-password.qbprofile", "password-free.qbprofile", [](plist::Dictionary& p) {
    p.set("PayloadUUID", "5A1B7C3D-0000-4000-8000-00000000F2EE");
    plist::Array kept;
    for (const plist::Value& payload : *p.getArray("PayloadContent")) {
      if (*payload.asDictionary()->getString("PayloadType") != "com.zorvane.profileRemovalPassword")
        kept.push_back(payload);
    }
    p.set("PayloadContent", std::move(kept));
  });

  for (const char* locked : {"removal-password.qbprofile", "fixed.qbprofile"}) {
    const ProgramOutcome installed = profiles({"install", "--keep-running", "--root", root(),
                                               "--user", "nobody", "--path", document(locked)});
    ASSERT_EQ(installed.status, 0) << locked << ": " << installed.err;
  }
  auto stillLocked = [&] {
    const ProgramOutcome listed =
        profiles({"list", "--json", "--keep-running", "--root", root(), "--user", "nobody"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(contains(listed.out, "78636410-4E9E-4705-A0BE-B4B96180D1AA")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "00000000F1EE")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "00000000F2EE")) << listed.out;
    EXPECT_TRUE(contains(listed.out, kPreferencesId)) << listed.out;
    EXPECT_TRUE(contains(listed.out, R"("removalDisallowed": true)")) << listed.out;
    EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.screensaver").has_value());
    EXPECT_TRUE(managedPreferences("nobody", "org.quorbis.examples.dock").has_value());
  };
  stillLocked();

  const ProgramOptions asNobody{{}, {}, kNobody};
  for (const char* revision : {"password-free.qbprofile", "fixed-free.qbprofile"}) {
    SCOPED_TRACE(revision);
    const ProgramOutcome replaced = profiles(
        {"install", "--root", root(), "--user", "nobody", "--path", document(revision)}, asNobody);
    EXPECT_EQ(replaced.status, 3) << replaced.err;
    EXPECT_TRUE(contains(replaced.err, "the installed profile it replaces is locked")) << replaced.err;
    stillLocked();
  }
  for (const char* identifier : {kPasswordId, kPreferencesId}) {
    SCOPED_TRACE(identifier);
    const ProgramOutcome removed = profiles(
        {"remove", "--root", root(), "--user", "nobody", "--identifier", identifier}, asNobody);
    EXPECT_EQ(removed.status, 3) << removed.err;
    stillLocked();
  }

  // The right password opens the lock for the replacement too.
  const ProgramOutcome wrong =
      profiles({"install", "--root", root(), "--user", "nobody", "--password-stdin", "--path",
                document("password-free.qbprofile")},
               {{}, "not-the-password\n", kNobody});
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_FALSE(contains(wrong.err, "not-the-password"));
  stillLocked();
  const ProgramOutcome right =
      profiles({"install", "--root", root(), "--user", "nobody", "--password-stdin", "--path",
                document("password-free.qbprofile")},
               {{}, "quorbis-demo\n", kNobody});
  EXPECT_EQ(right.status, 0) << right.err;
  const ProgramOutcome listed =
      profiles({"list", "--json", "--keep-running", "--root", root(), "--user", "nobody"});
  EXPECT_TRUE(contains(listed.out, "00000000F2EE")) << listed.out;
  EXPECT_FALSE(contains(listed.out, "78636410-4E9E-4705-A0BE-B4B96180D1AA")) << listed.out;

  EXPECT_EQ(profiles({"install", "--root", root(), "--password-stdin", "--path", "-"}).status, 2);
}

}  // namespace
}  // namespace qb::profiles

namespace qb::profiles {
namespace {

// An installation that has not finished is listed as such, and named by status, while the
// process that began it lives; once that process is gone the next listing backs it out.
TEST_F(ProfilesSandbox, AnUnfinishedInstallationIsListedAsSuchUntilItsInstallerIsGone) {
  const ProgramOutcome started = profiles({"install", "--keep-running", "--root", root(), "--path",
                                           document("custom-preferences.qbprofile")});
  ASSERT_EQ(started.status, 0) << started.err;

  // The installer: it stores its pending record through the agent, as an installation does
  // before the plug-ins run, says so, and waits to be let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t installer = ::fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    ::setenv("QUORBIS_ROOT", root().c_str(), 1);
    agent::resetAgentPortCachesForTesting();
    plist::Dictionary doc{
        {"PayloadIdentifier", "com.example.unfinished"},
        {"PayloadUUID", "UUID-UNFINISHED"},
        {"PayloadType", "Configuration"},
        {"PayloadDisplayName", "Unfinished"},
        {"PayloadVersion", 1},
        {"PayloadContent", plist::Array{plist::Dictionary{{"PayloadType", "com.example.unowned"},
                                                          {"PayloadUUID", "UNOWNED-1"},
                                                          {"PayloadIdentifier", "com.example.u1"},
                                                          {"PayloadVersion", 1}}}}};
    std::optional<JXError> error;
    auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc, &error);
    if (profile == nullptr) std::_Exit(2);
    profile->setAssignedUserGUID("_computerlevel");
    profile->setUserData(plist::Value(1), std::string(agent::store_keys::kInstallPending));
    profile->setUserData(plist::Value(plist::Array{}), "_installedPayloadUUIDs");
    if (!agent::insertProfile(profile.get(), "_computerlevel", "_computerlevel")) std::_Exit(3);
    const char one = '1';
    if (::write(ready[1], &one, 1) != 1) std::_Exit(4);
    char gone = 0;
    while (::read(release[0], &gone, 1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char mark = 0;
  const bool stored = ::read(ready[0], &mark, 1) == 1;
  ::close(ready[0]);
  auto letGo = [&] {
    if (release[1] >= 0) ::close(release[1]);
    release[1] = -1;
    int status = 0;
    while (::waitpid(installer, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  if (!stored) {
    const int status = letGo();
    FAIL() << "the installer did not store its record: status " << status;
  }

  const ProgramOutcome text = profiles({"list", "--device", "--root", root()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "com.example.unfinished")) << text.out;
  EXPECT_TRUE(contains(text.out, "unfinished installation")) << text.out;
  const ProgramOutcome json = profiles({"list", "--json", "--device", "--root", root()});
  EXPECT_EQ(json.status, 0) << json.err;
  static const std::regex kUnfinished(
      R"re("identifier": "com\.example\.unfinished"[^}]*"installFinished": false)re");
  EXPECT_TRUE(std::regex_search(json.out, kUnfinished)) << json.out;
  // The finished one is not taken for unfinished.
  EXPECT_FALSE(contains(json.out, std::string(kPreferencesId) + R"(", "installFinished": false)"));
  const ProgramOutcome status = profiles({"status", "--root", root()});
  EXPECT_TRUE(contains(status.out, "Unfinished installation")) << status.out;
  EXPECT_TRUE(contains(status.out, "com.example.unfinished")) << status.out;

  // The installer goes away without finishing: the next listing backs its record out.
  EXPECT_EQ(letGo(), 0);
  const ProgramOutcome after = profiles({"list", "--json", "--device", "--root", root()});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_FALSE(contains(after.out, "com.example.unfinished")) << after.out;
  EXPECT_TRUE(contains(after.out, kPreferencesId)) << after.out;
  const ProgramOutcome again = profiles({"status", "--root", root()});
  EXPECT_FALSE(contains(again.out, "com.example.unfinished")) << again.out;
}

}  // namespace
}  // namespace qb::profiles
