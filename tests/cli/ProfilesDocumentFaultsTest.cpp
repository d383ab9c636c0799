// quorbis-profiles as built, on a sandbox root with the real agent and plug-ins, against
// documents that were mistaken for good ones: payloads that are not dictionaries (refused as
// damaged, nothing installed), negative numbers (a negative removal delay is due at once, a
// negative version stays negative), and the agent's refusal of an ordinary user, which reads
// as a refusal in words rather than as a bare number.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "support/MessageBundles.h"
#include "SandboxCommands.h"
#include "support/TestSupport.h"

namespace qb::profiles {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramOptions;
using qb::testing::ProgramOutcome;

// The ordinary user's uid, conventionally "nobody" on Linux. It goes in as the third member of
// ProgramOptions to run a command without the super-user's rights.
constexpr uid_t kNobody = 65534;
const fs::path kExamples = fs::path(QUORBIS_SOURCE_DIR) / "examples";

using testing::contains;
using testing::profiles;

// Document `n` of the test: its own identifier and UUID, "PayloadContent" `content`, and the
// `extra` keys.
std::string document(int n, const std::string& content, const std::string& extra = "") {
  // A UUID is 36 characters, and 37 bytes with its terminator. "%012d" pads `n` to the last group
  // of twelve digits, so 3 ends in "-000000000003", and an int is too short to overflow that
  // group.
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5C1F0A3E-0000-4000-8000-%012d", n);
  // `content` and `extra` go in as raw XML without escaping. `extra` lands at the top level of the
  // dictionary, so it has to be made of complete key and value pairs.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>PayloadIdentifier</key><string>org.example.faults." +
         std::to_string(n) + "</string>\n  <key>PayloadUUID</key><string>" + uuid +
         "</string>\n"
         "  <key>PayloadDisplayName</key><string>Faulty " +
         std::to_string(n) +
         "</string>\n"
         "  <key>PayloadType</key><string>Configuration</string>\n" +
         extra + "  <key>PayloadContent</key>" + content + "\n</dict>\n</plist>\n";
}

// One custom-preferences payload, as the samples have.
const std::string kGoodPayloads =
    "<array><dict>\n"
    "    <key>PayloadType</key><string>com.zorvane.Kestrin.preferences</string>\n"
    "    <key>PayloadUUID</key><string>5C1F0A3E-0000-4000-8000-0000000000F1</string>\n"
    "    <key>PayloadIdentifier</key><string>org.example.faults.settings</string>\n"
    "    <key>PayloadContent</key><dict><key>org.example.faults</key>\n"
    "      <dict><key>level</key><integer>3</integer></dict></dict>\n"
    "  </dict></array>";

// Seconds since the Unix epoch of an ISO 8601 UTC date as the program prints it.
std::optional<double> unixSecondsOf(const std::string& text) {
  // Zeroed first, because strptime sets just the fields its format names.
  std::tm tm{};
  // strptime stops after the seconds and accepts whatever follows, such as a "Z". A text that does
  // not begin with such a date gives nullopt rather than a wrong time.
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone and shift the
  // result by its offset.
  return static_cast<double>(::timegm(&tm));
}

// Keeps the fraction of a second, which the dates the program prints do not have. Comparisons
// between the two need some slack.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test gets a fresh root under /tmp with a folder for its documents. An empty `root_` means
// that SetUp skipped or failed before the root existed, and TearDown relies on that.
class ProfilesDocumentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox's agent and plug-ins run as the super-user";
    char pattern[] = "/tmp/qbf.XXXXXX";  // short, so the endpoints' socket paths fit
    // mkdtemp writes the final name into the array, which is why it is not a pointer to a literal.
    // It creates the folder with mode 0700, so the mode is widened afterwards to let the ordinary
    // user reach the documents.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::chmod(pattern, 0755);
    documents_ = root_ / "documents";
    fs::create_directory(documents_);
    ::chmod(documents_.c_str(), 0755);
    // For the commands that read documents only and so put nothing in place themselves.
    qb::testing::installMessageBundles(root_);
  }

  void TearDown() override {
    // Nothing was created, so there is no process to look for and no folder to delete.
    if (root_.empty()) return;
    // Processes go first, as a living one could still write into the root while it is being
    // removed.
    for (pid_t pid : runningProcesses()) ::kill(pid, SIGKILL);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes a document that other users can read as well, whatever the umask, and returns its path
  // in the form that --path takes.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = documents_ / name;
    qb::testing::writeFile(path, text);
    ::chmod(path.c_str(), 0644);
    return path.string();
  }

  std::string root() const { return root_.string(); }

  std::vector<pid_t> runningProcesses() { return testing::sandboxProcesses(root()); }

  // Looks for a regular file at any depth. A missing folder or a tree of empty folders counts as
  // no preferences, so folders made along the way do not fail a test.
  bool anyManagedPreferences() const {
    const fs::path folder = root_ / "Library/Managed Preferences";
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) return true;
    }
    return false;
  }

  fs::path root_;
  fs::path documents_;
};

// Each content goes through validate as text, validate as JSON and install, because each of the
// three has to report the same damage. What the root holds is checked once after the loop, so a
// trace left by any case shows there.
TEST_F(ProfilesDocumentFaults, PayloadsThatAreNotDictionariesMakeADamagedProfile) {
  // The mixed list is the good array with its closing tag, the last eight characters, cut off and
  // a stray text added before a new one. It needs kGoodPayloads to end exactly in "</array>". One
  // bad entry has to spoil the list even though its neighbour is good.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a text", "<string>com.example.settings</string>"},
      {"a number", "<integer>1</integer>"},
      {"a list of texts", "<array><string>a</string><string>b</string></array>"},
      {"a list with one text among dictionaries",
       kGoodPayloads.substr(0, kGoodPayloads.size() - std::string("</array>").size()) +
           "<string>stray</string></array>"},
      {"an empty list", "<array/>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        write("damaged" + std::to_string(n) + ".qbprofile", document(n, c.content));
    // Advanced after both uses, so file name, identifier and UUID agree: the second case is
    // damaged1.qbprofile with identifier org.example.faults.1. Distinct identifiers keep one case
    // from passing as an update of another.
    ++n;
    const ProgramOutcome verdict = profiles({"validate", "--root", root(), "--path", path});
    EXPECT_EQ(verdict.status, 1) << verdict.out << verdict.err;
    EXPECT_FALSE(contains(verdict.out, "valid (unsigned)")) << verdict.out;
    EXPECT_TRUE(contains(verdict.out + verdict.err,
                         "QBProfile -103: The profile data is damaged or incomplete."))
        << verdict.out << verdict.err;

    const ProgramOutcome json = profiles({"validate", "--json", "--root", root(), "--path", path});
    EXPECT_TRUE(contains(json.out, R"("domain": "QBProfile", "code": -103)")) << json.out;

    const ProgramOutcome install = profiles({"install", "--root", root(), "--path", path});
    EXPECT_EQ(install.status, 1) << install.out << install.err;
    EXPECT_FALSE(contains(install.out, "Installed")) << install.out;
    EXPECT_TRUE(contains(install.err, "-103")) << install.err;
  }
  // An empty list shows that the refusals left no profile record behind. The two checks below
  // extend this to preference files and to processes left running.
  const ProgramOutcome listed = profiles({"list", "--json", "--all", "--root", root()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, R"("profiles": [])")) << listed.out;
  EXPECT_FALSE(anyManagedPreferences());
  EXPECT_TRUE(runningProcesses().empty());
}

// The same delay is given as an integer and as a real, since the two are different plist types.
// Reading the document has to work while installing it is refused, because the removal date has
// already come.
TEST_F(ProfilesDocumentFaults, ANegativeRemovalDelayIsDueAtOnceWhetherIntegerOrReal) {
  const struct {
    const char* name;
    std::string delay;
  } cases[] = {
      {"integer", "<integer>-3600</integer>"},
      {"real", "<real>-3600.0</real>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("delay" + std::to_string(n) + ".qbprofile",
                                   document(n, kGoodPayloads,
                                            "  <key>PayloadVersion</key><integer>-2</integer>\n"
                                            "  <key>DurationUntilRemoval</key>" +
                                                c.delay + "\n"));
    ++n;
    // Taken before the command runs, so the printed date must lie between this moment and the one
    // read after it.
    const double before = unixNow();
    const ProgramOutcome shown = profiles({"show", "--json", "--root", root(), "--path", path});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The comma in the pattern ends the number, so -20 would not match.
    EXPECT_TRUE(contains(shown.out, R"("version": -2,)")) << shown.out;
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the "re" delimiter.
    static const std::regex kRemoval(R"re("removalDate": "([^"]+)")re");
    // The match holds iterators into `shown.out`, so that string has to stay alive and unchanged
    // while the match is in use.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(shown.out, match, kRemoval)) << shown.out;
    const std::optional<double> removal = unixSecondsOf(match[1].str());
    ASSERT_TRUE(removal) << match[1].str();
    // Due now: the delay counts as none, never as some 584 billion years.
    EXPECT_GE(*removal, before - 2) << match[1].str();
    EXPECT_LE(*removal, unixNow() + 2) << match[1].str();

    const ProgramOutcome install =
        profiles({"install", "--json", "--root", root(), "--path", path});
    EXPECT_EQ(install.status, 1) << install.out;
    EXPECT_TRUE(contains(install.out, R"("domain": "QBProfileManager", "code": -221)"))
        << install.out;
    EXPECT_TRUE(contains(install.out, "The removal date of the profile has passed."))
        << install.out;
  }
  EXPECT_FALSE(anyManagedPreferences());
}

TEST_F(ProfilesDocumentFaults, TheAgentsRefusalOfAnOrdinaryUserIsWorded) {
  // Running as another uid works just when that user can reach the program through every parent
  // folder. A harmless --help finds out before anything is installed.
  if (profiles({"--help"}, {{}, {}, kNobody}).status != 0) {
    GTEST_SKIP() << "the build tree is not reachable by an ordinary user here";
  }
  // Copied next to the other documents and made readable, so the ordinary user's refusal cannot
  // come from a file it may not open.
  for (const char* name : {"custom-preferences.qbprofile", "removal-password.qbprofile"}) {
    fs::copy_file(kExamples / name, documents_ / name);
    ::chmod((documents_ / name).c_str(), 0644);
  }
  const std::string path = (documents_ / "custom-preferences.qbprofile").string();
  // The super-user installs a profile and leaves the agent and the plug-ins running.
  const ProgramOutcome started =
      profiles({"install", "--keep-running", "--root", root(), "--path",
                (documents_ / "removal-password.qbprofile").string()});
  ASSERT_EQ(started.status, 0) << started.err;

  const ProgramOptions asNobody{{}, {}, kNobody};
  const ProgramOutcome text = profiles({"install", "--root", root(), "--path", path}, asNobody);
  // A refusal has its own exit status, 3, apart from the 1 of a damaged or overdue profile.
  EXPECT_EQ(text.status, 3) << text.err;
  EXPECT_TRUE(contains(text.err, "QBProfileManager -54: You are not permitted to do this."))
      << text.err;
  EXPECT_FALSE(contains(text.err, "Error = ")) << text.err;

  const ProgramOutcome json =
      profiles({"install", "--json", "--root", root(), "--path", path}, asNobody);
  EXPECT_EQ(json.status, 3) << json.out;
  EXPECT_TRUE(contains(json.out, R"("result": "refused")")) << json.out;
  // The pattern runs up to the opening quote of the message, so a null or numeric message would
  // not match.
  EXPECT_TRUE(contains(json.out, R"("code": -54, "message": ")")) << json.out;
  EXPECT_TRUE(contains(json.out, "You are not permitted to do this.")) << json.out;
  EXPECT_FALSE(fs::exists(root_ / "Library/Managed Preferences/org.quorbis.examples.dock.plist"));
}

}  // namespace
}  // namespace qb::profiles
