// quorbis-plutil as built: exit statuses, messages, the printed tree, conversions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quorbis/foundation/PlistCodec.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

// Starts the built program as a child process and checks what its user would see: the exit status,
// both output streams and the files on disk. The plutil helper does one run, with the streams
// caught in files, and returns an Outcome. A typical test writes its input with xmlDocument or
// kEveryKind, calls the helper and compares. Converted files are read back through plist::read
// where the value matters more than the bytes. Tests that need files make their own TempDir, so no
// test relies on what another left.
extern char** environ;

namespace qb::plutil {
namespace {

using qb::testing::TempDir;

// The status stays -1 when the program could not be started, a number that no exit status can
// have.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Goes through bytes, so a binary property list with zero bytes arrives whole.
std::string slurp(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes = qb::testing::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// Runs the program with `args`, standard input from `input` (or /dev/null), in the folder `cwd`
// (or this one).
Outcome plutil(const std::vector<std::string>& args, const std::string& input = "/dev/null",
               const std::string& cwd = "") {
  // Separate from the test's own folder, so the caught output is not counted when a test lists
  // what is beside its file.
  TempDir io;
  const std::string out = (io / "out").string();
  const std::string err = (io / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. The opens come before the
  // change of folder, so a relative input path is resolved in the caller's folder, not in cwd.
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // The program's path goes first, because a program expects its own name as argument zero.
  std::vector<std::string> argv{QUORBIS_PLUTIL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // The pointers lead into the strings of argv, so argv must not grow or change from here until
  // the child has been started.
  for (std::string& a : argv) {
    cargs.push_back(a.data());
  }
  // The list has no count; the null pointer ends it.
  cargs.push_back(nullptr);
  pid_t pid = 0;
  Outcome run;
  // posix_spawn returns an error number. On failure the test is marked as failed, and the caller
  // gets the untouched Outcome.
  if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << QUORBIS_PLUTIL;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int wstatus = 0;
  // The output files are read only after this wait, when the child can no longer write to them.
  waitpid(pid, &wstatus, 0);
  // Death by a signal becomes 128 plus its number, as shells report it: signal 11 gives 139. A
  // crash therefore cannot pass for status 1 or 2.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// A failed read is recorded, and an empty value is returned so that the test goes on. The message
// is evaluated only on failure, when there is an error to describe.
plist::Value readValue(const std::filesystem::path& path) {
  plist::ReadResult value = plist::read(qb::testing::readFile(path));
  EXPECT_TRUE(value.has_value()) << path << ": " << value.error().description();
  return value ? std::move(*value) : plist::Value();
}

// Wraps one element in a full document. The body is inserted as it stands, so a test can also pass
// a broken one.
std::string xmlDocument(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Quorbis//DTD PLIST 1.0//EN\" "
         "\"https://quorbis.example/dtd/plist-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// Every kind the XML form carries, with the awkward values of each.
const std::string kEveryKind = xmlDocument(R"(<dict>
  <key>PayloadDisplayName</key><string>Caf&#233; "Wi-Fi" &lt;5 GHz&gt; &#x1F600;</string>
  <key>Tabbed</key><string>a	b</string>
  <key>Min</key><integer>-9223372036854775808</integer>
  <key>Max</key><integer>18446744073709551615</integer>
  <key>Ratio</key><real>0.1</real>
  <key>Whole</key><real>2</real>
  <key>Negative zero</key><real>-0.0</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>When</key><date>2004-10-26T10:33:33Z</date>
  <key>Blob</key><data>AAECAwQFBgcICQoLDA0ODxAREhM=</data>
  <key>Empty</key><data></data>
  <key>Nested</key><array><dict/><array/><string></string></array>
</dict>)");

TEST(Plutil, LintReportsEveryFileAndFailsWhenAnyIsBad) {
  TempDir dir;
  qb::testing::writeFile(dir / "good.plist", kEveryKind);
  // The dictionary ends after a key without a value and is not closed.
  qb::testing::writeFile(dir / "bad.plist", xmlDocument("<dict><key>a</key>"));
  qb::testing::writeFile(dir / "empty.plist", "");
  const std::string good = (dir / "good.plist").string();
  const std::string bad = (dir / "bad.plist").string();
  const std::string empty = (dir / "empty.plist").string();
  const std::string missing = (dir / "missing.plist").string();

  const Outcome ok = plutil({"lint", good});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, good + ": OK\n");

  const Outcome mixed = plutil({"lint", good, bad, empty, missing});
  // One bad file is enough for status 1, yet the files after it still get their lines.
  EXPECT_EQ(mixed.status, 1);
  std::vector<std::string> lines;
  // Splits at newlines. Text after the last newline would be dropped, and the count below would
  // then come up short.
  for (std::size_t start = 0, end; (end = mixed.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(mixed.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << mixed.out;
  EXPECT_EQ(lines[0], good + ": OK");
  // rfind with position 0 asks whether the line starts with this text. The parser's own wording is
  // left open: something must follow the colon and space, and it must not be OK.
  EXPECT_EQ(lines[1].rfind(bad + ": ", 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), bad.size() + 2);
  EXPECT_NE(lines[1].substr(bad.size() + 2), "OK") << lines[1];
  EXPECT_EQ(lines[2], empty + ": empty input");
  EXPECT_EQ(lines[3], missing + ": cannot read: No such file or directory");
}

TEST(Plutil, StandardInputIsADash) {
  TempDir dir;
  qb::testing::writeFile(dir / "in.plist", kEveryKind);
  // The name - is replaced by <stdin> in the report.
  const Outcome run = plutil({"lint", "-"}, (dir / "in.plist").string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "<stdin>: OK\n");
}

TEST(Plutil, ConvertRoundTripsXmlThroughBinary) {
  TempDir dir;
  qb::testing::writeFile(dir / "in.plist", kEveryKind);
  const std::string in = (dir / "in.plist").string();
  const std::string bin = (dir / "out.bplist").string();
  const std::string back = (dir / "back.plist").string();

  // This run and the next use both spellings of the options: --to binary with -o, then --to=xml
  // with --output.
  ASSERT_EQ(plutil({"convert", "--to", "binary", "-o", bin, in}).status, 0);
  // The eight bytes that open a binary property list.
  EXPECT_EQ(slurp(bin).substr(0, 8), "bplist00");
  const Outcome toXml = plutil({"convert", "--to=xml", "--output", back, bin});
  ASSERT_EQ(toXml.status, 0) << toXml.err;
  EXPECT_EQ(slurp(back).rfind("<?xml", 0), 0u);

  // Values are compared, not text, because the written XML need not spell its characters as the
  // input did, for example &#233;.
  const plist::Value original = readValue(in);
  EXPECT_EQ(readValue(bin), original);
  EXPECT_EQ(readValue(back), original);
}

TEST(Plutil, ConvertInPlaceReplacesTheFileAndKeepsItsMode) {
  TempDir dir;
  const std::filesystem::path file = dir / "profile.plist";
  qb::testing::writeFile(file, kEveryKind);
  ::chmod(file.c_str(), 0640);
  // The conversion is asked for through the link. Replacing the link itself would leave a regular
  // file here and the real file unconverted.
  std::filesystem::create_symlink(file, dir / "link.plist");

  const Outcome run = plutil({"convert", "--to", "binary", (dir / "link.plist").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.plist"));
  EXPECT_EQ(slurp(file).substr(0, 8), "bplist00");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(Plutil, JsonIsExactAndEscaped) {
  TempDir dir;
  qb::testing::writeFile(dir / "in.plist", xmlDocument(R"(<dict>
  <key>name</key><string>Caf&#233; "q" \ &#x1F600;</string>
  <key>control</key><string>a&#9;b&#10;c&#13;</string>
  <key>big</key><integer>18446744073709551615</integer>
  <key>min</key><integer>-9223372036854775808</integer>
  <key>reals</key><array><real>0.1</real><real>2</real><real>-0.0</real><real>1e300</real></array>
  <key>flags</key><array><true/><false/></array>
  <key>empty</key><dict/>
  <key>none</key><array/>
</dict>)"));
  // An output of - means standard output, so the input file is not rewritten.
  const Outcome run = plutil({"convert", "-o", "-", "--to", "json", (dir / "in.plist").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Integers beyond what a double holds exactly keep all their digits, and the whole real 2
  // becomes 2.0 so that it stays a real. Keys keep the order of the input. Characters outside
  // ASCII are written as UTF-8, control characters as escapes.
  EXPECT_EQ(run.out,
            "{\n"
            "  \"name\": \"Caf\xc3\xa9 \\\"q\\\" \\\\ \xf0\x9f\x98\x80\",\n"
            "  \"control\": \"a\\tb\\nc\\r\",\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"reals\": [\n"
            "    0.1,\n"
            "    2.0,\n"
            "    -0.0,\n"
            "    1e+300\n"
            "  ],\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}\n");
}

TEST(Plutil, JsonRefusesWhatItCannotHoldAndLeavesTheFileAlone) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The message gives the path to the value in JSON Pointer form, with array positions as numbers.
  // Inside a key, ~ becomes ~0 and / becomes ~1, so that a/b~c reads a~1b~0c and is not taken for
  // two steps. The top level has no path and is named in words.
  const Case cases[] = {
      {"<dict><key>PayloadContent</key><array><dict><key>Cert</key><data>AA==</data></dict>"
       "</array></dict>",
       "data has no JSON form at /PayloadContent/0/Cert"},
      {"<dict><key>a/b~c</key><date>2004-10-26T10:33:33Z</date></dict>",
       "a date has no JSON form at /a~1b~0c"},
      {"<data>AA==</data>", "data has no JSON form at the top level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    const std::string file = (dir / "in.plist").string();
    const std::string contents = xmlDocument(c.body);
    qb::testing::writeFile(file, contents);
    // Without -o the input itself is the target, so a conversion that fails must not have touched
    // it.
    const Outcome run = plutil({"convert", "--to", "json", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, file + ": cannot convert to JSON: " + c.message + "\n");
    EXPECT_EQ(slurp(file), contents);
  }
}

TEST(Plutil, PrintShowsAReadableTree) {
  TempDir dir;
  qb::testing::writeFile(dir / "in.plist", xmlDocument(R"(<dict>
  <key>Name</key><string>Wi-Fi "home"</string>
  <key>Count</key><integer>-3</integer>
  <key>Ratio</key><real>0.5</real>
  <key>On</key><true/>
  <key>When</key><date>2004-10-26T10:33:33Z</date>
  <key>Short</key><data>CgsM</data>
  <key>Long</key><data>AAECAwQFBgcICQoLDA0ODxAREhM=</data>
  <key>Items</key><array><string>a</string><dict/><array/></array>
</dict>)"));
  const Outcome run = plutil({"print", (dir / "in.plist").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Data shows its length and then its bytes in hexadecimal: CgsM is the three bytes 0a0b0c, while
  // the value of 20 bytes is cut after 16 and marked with dots. Array items carry their index, and
  // empty containers stay on one line.
  EXPECT_EQ(run.out,
            "{\n"
            "  \"Name\" = \"Wi-Fi \\\"home\\\"\"\n"
            "  \"Count\" = -3\n"
            "  \"Ratio\" = 0.5\n"
            "  \"On\" = true\n"
            "  \"When\" = 2004-10-26T10:33:33Z\n"
            "  \"Short\" = <3 bytes: 0a0b0c>\n"
            "  \"Long\" = <20 bytes: 000102030405060708090a0b0c0d0e0f...>\n"
            "  \"Items\" = [\n"
            "    [0] = \"a\"\n"
            "    [1] = {}\n"
            "    [2] = []\n"
            "  ]\n"
            "}\n");
}

TEST(Plutil, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  const std::string missing = (dir / "missing.plist").string();
  const Outcome print = plutil({"print", missing});
  EXPECT_EQ(print.status, 1);
  EXPECT_EQ(print.err, missing + ": cannot read: No such file or directory\n");
  // Nothing may reach standard output on failure, where a script would take it for a result.
  EXPECT_TRUE(print.out.empty());

  const Outcome convert = plutil({"convert", "--to", "xml", missing});
  EXPECT_EQ(convert.status, 1);
  EXPECT_EQ(convert.err, missing + ": cannot read: No such file or directory\n");
  // The target of an in-place conversion is the missing file itself, which must not come into
  // being.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Plutil, UsageErrorsExitWithTwo) {
  // The names f, a and b are not created by the test. A missing file gives status 1, so a 2 shows
  // that the arguments are refused before any file matters. A repeated --to or -o is an error, as
  // is one named output for two inputs. The names xml1 and yaml are unknown to --to.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--frobnicate"},
      {"lint"},
      {"lint", "--"},
      {"lint", "-x", "a"},
      {"print"},
      {"print", "a", "b"},
      {"print", "--verbose", "a"},
      {"convert"},
      {"convert", "a"},
      {"convert", "--to"},
      {"convert", "--to", "yaml", "f"},
      {"convert", "--to=", "f"},
      {"convert", "--to", "xml1", "f"},
      {"convert", "--to", "json", "--to", "xml", "f"},
      {"convert", "--to", "json"},
      {"convert", "--to", "json", "-o"},
      {"convert", "--to", "json", "-o", "a", "-o", "b", "c"},
      {"convert", "--to", "json", "-o", "out", "a", "b"},
      {"convert", "--to", "json", "-x", "a"},
      // The earlier spellings refuse what they always refused.
      {"-lint"},
      {"-p"},
      {"-p", "a", "b"},
      {"-convert"},
      {"-convert", "yaml", "f"},
      {"-convert", "json"},
      {"-convert", "json", "-o"},
      {"-convert", "json", "-o", "out", "a", "b"},
      {"-convert", "json", "-x", "a"},
  };
  for (const auto& args : cases) {
    // The leading colons are needed: inside qb, a plain testing would find qb::testing instead of
    // the gtest namespace.
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = plutil(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    // The usage text goes to the error stream here, in contrast to help that was asked for.
    EXPECT_NE(run.err.find("usage: quorbis-plutil"), std::string::npos) << run.err;
  }
}

TEST(Plutil, HelpNamesTheCommandsAndNotTheEarlierSpellings) {
  const std::vector<std::vector<std::string>> asks = {
      {"--help"}, {"-h"}, {"help"}, {"lint", "--help"}, {"print", "-h"}, {"convert", "--help"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome help = plutil(args);
    EXPECT_EQ(help.status, 0);
    // Help on request is a success: status 0, with the text on standard output.
    EXPECT_TRUE(help.err.empty()) << help.err;
    EXPECT_EQ(help.out.rfind("usage: quorbis-plutil lint FILE...\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("quorbis-plutil print FILE\n"), std::string::npos);
    EXPECT_NE(help.out.find("quorbis-plutil convert --to xml|binary|json [-o OUT] FILE...\n"),
              std::string::npos);
    // The space in "-p " matters, because the program's own name contains -p and would match
    // without it.
    for (const char* earlier : {"-lint", "-p ", "-convert", "xml1", "binary1"}) {
      EXPECT_EQ(help.out.find(earlier), std::string::npos) << earlier;
    }
  }
}

// After "--" a name that starts with '-' is a FILE, not an option.
TEST(Plutil, DoubleDashEndsTheOptions) {
  TempDir dir;
  qb::testing::writeFile(dir / "-o", kEveryKind);
  // Run inside the folder so that the argument is exactly -o. With a folder in front it would not
  // start with a dash, and the test would show nothing.
  const Outcome lint = plutil({"lint", "--", "-o"}, "/dev/null", dir.path().string());
  const Outcome convert =
      plutil({"convert", "--to", "binary", "--", "-o"}, "/dev/null", dir.path().string());
  EXPECT_EQ(lint.status, 0) << lint.err;
  EXPECT_EQ(lint.out, "-o: OK\n");
  ASSERT_EQ(convert.status, 0) << convert.err;
  EXPECT_EQ(slurp(dir / "-o").substr(0, 8), "bplist00");
}

// Scripts written for earlier releases keep working: each earlier spelling does what its
// command does, with the same output and status.
TEST(Plutil, EarlierSpellingsBehaveAsTheCommands) {
  TempDir dir;
  qb::testing::writeFile(dir / "good.plist", kEveryKind);
  qb::testing::writeFile(dir / "bad.plist", xmlDocument("<dict><key>a</key>"));
  const std::string good = (dir / "good.plist").string();
  const std::string bad = (dir / "bad.plist").string();
  struct Case {
    std::vector<std::string> earlier;
    std::vector<std::string> command;
  };
  // Each pair holds an old and a new spelling, with xml1 standing for xml and binary1 for binary.
  // The bad file is included so that the error texts are compared too. The conversions write to
  // standard output, which leaves the shared inputs unchanged for the later runs.
  const std::vector<Case> cases = {
      {{"-lint", good, bad}, {"lint", good, bad}},
      {{"-p", good}, {"print", good}},
      {{"-p", bad}, {"print", bad}},
      {{"-convert", "xml1", "-o", "-", good}, {"convert", "--to", "xml", "-o", "-", good}},
      {{"-convert", "binary1", "-o", "-", good}, {"convert", "--to", "binary", "-o", "-", good}},
      {{"-convert", "json", "-o", "-", bad}, {"convert", "--to", "json", "-o", "-", bad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.earlier));
    const Outcome earlier = plutil(c.earlier);
    const Outcome command = plutil(c.command);
    EXPECT_EQ(earlier.status, command.status);
    EXPECT_EQ(earlier.out, command.out);
    EXPECT_EQ(earlier.err, command.err);
  }
  // Comes after the loop because it rewrites good.plist in place as binary, while the loop works
  // on the XML form.
  EXPECT_EQ(plutil({"-convert", "binary1", good}).status, 0);
  EXPECT_EQ(slurp(good).substr(0, 8), "bplist00");
  EXPECT_EQ(plutil({"-help"}).out, plutil({"--help"}).out);
}

}  // namespace
}  // namespace qb::plutil
