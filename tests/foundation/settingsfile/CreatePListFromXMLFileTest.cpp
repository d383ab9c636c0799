/*
 * Exercises a reader that loads a property list from a path, from the successful forms to the
 * refusals and what they log. Each test fills a temporary folder, calls the reader and checks both
 * the returned value and the captured log. A missing file or a null path gives nothing and stays
 * silent, while denied access, an oversized file, a folder or bad contents must be logged as
 * errors. The denied case runs in a child process and reports back through its exit status.
 */
#include "foundation/settingsfile/CreatePListFromXMLFile.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/log/SystemLog.h"
#include "support/TestSupport.h"

namespace {

using qb::platform::LogCapture;
using qb::platform::SystemLogType;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::TempDir;
using qb::testing::writeFile;

// Every message of this reader goes to the system log at error priority, under the library's
// subsystem and category.
bool loggedError(const LogCapture& capture, std::string_view text) {
  // The conditions must hold together in a single record. The message is matched by substring, so
  // a caller may pass just the stable part of it.
  for (const qb::platform::LogRecord& record : capture.records()) {
    if (record.type == SystemLogType::Error && record.subsystem == "com.zorvane.Kestrin" &&
        record.category == "Kestrin" && record.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// {"LogLevel": 2} in the binary form, written by hand so the test does not lean on the writer.
std::string binaryDocument() {
  // The offset table places objects 0, 1 and 2 at bytes 8 (0x08), 11 (0x0B) and 20 (0x14), and the
  // 0x01 and 0x02 in the dictionary are indexes into that table for its key and value. Changing
  // the length of an object moves the later ones, so the table and the 22 in the trailer must
  // change with it.
  const unsigned char bytes[] = {
      'b',  'p',  'l',  'i', 's', 't', '0', '0',       // header
      0xD1, 0x01, 0x02,                                // 8: dictionary, 1 entry
      0x58, 'L',  'o',  'g', 'L', 'e', 'v', 'e', 'l',  // 11: "LogLevel"
      0x10, 0x02,                                      // 20: integer 2
      0x08, 0x0B, 0x14,                                // 22: offset table
      0,    0,    0,    0,   0,   0,   1,   1,         // trailer: sizes
      0,    0,    0,    0,   0,   0,   0,   3,         // object count
      0,    0,    0,    0,   0,   0,   0,   0,         // top object
      0,    0,    0,    0,   0,   0,   0,   22,        // offset table offset
  };
  // The size is passed explicitly because the trailer is full of zero bytes, at which a C string
  // would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(CreatePListFromXMLFile, ReadsEveryForm) {
  const Value expected = Dictionary{{"LogLevel", 2}};
  const Value expectedText = Dictionary{{"LogLevel", "2"}};  // the text form has only strings
  struct Case {
    const char* name;
    std::string contents;
    // Refers to one of the two locals above, which therefore have to outlive the table.
    const Value& value;
  };
  const Case cases[] = {
      {"settings.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
       "\t<key>LogLevel</key>\n\t<integer>2</integer>\n</dict>\n</plist>\n",
       expected},
      {"settings.bplist", binaryDocument(), expected},
      {"settings.txt", "{ LogLevel = 2; }\n", expectedText},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    writeFile(dir / c.name, c.contents);
    std::optional<Value> value = CreatePListFromXMLFile((dir / c.name).c_str());
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(*value == c.value);
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(CreatePListFromXMLFile, MissingFileIsSilent) {
  TempDir dir;
  LogCapture capture;
  EXPECT_FALSE(CreatePListFromXMLFile((dir / "absent.plist").c_str()).has_value());
  EXPECT_FALSE(CreatePListFromXMLFile(nullptr).has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST(CreatePListFromXMLFile, UnreadableFileLogsAPermissionsError) {
  TempDir dir;
  const std::filesystem::path path = dir / "locked.plist";
  writeFile(path, "{ a = b; }");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The child may run as another user and needs to pass through the folder, so that the refusal
  // comes from the mode of the file itself.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string expected = "CreatePListFromXMLFile: Attempt to open \"" + path.string() +
                               "\" failed.  Permissions error.";

  // The super-user is never denied, so the check runs in a child that gives up its privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups are dropped before the user, since after setuid the process would no longer have the
    // right to change them. Without super-user rights this step is skipped, because mode 0 already
    // denies the owner.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    LogCapture capture;
    // The child leaves through _exit, so it does not return into the test runner or run the exit
    // handlers inherited from the parent. A gtest failure recorded here would be lost to the
    // parent, hence the status code.
    const bool refused = !CreatePListFromXMLFile(path.c_str()).has_value();
    ::_exit(refused && loggedError(capture, expected) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 is kept apart from 1 so that a failed setup is not mistaken for a wrong answer of the
  // reader.
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no refusal, or no \"" << expected << "\" in the log";
}

TEST(CreatePListFromXMLFile, RefusalsAreLoggedAsErrors) {
  TempDir dir;
  writeFile(dir / "garbage.plist", "{ a = b");
  writeFile(dir / "empty.plist", "");
  writeFile(dir / "huge.plist", "");
  // Sparse, so the test costs no disk: only the size matters.
  std::filesystem::resize_file(dir / "huge.plist", 16 * 1024 * 1024 + 1);
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The huge file is one byte over 16 MiB: 16 * 1024 * 1024 + 1 = 16777217, the number in its
  // message. The message for the folder stops before the count, as the size reported for a folder
  // depends on the file system.
  const Case cases[] = {
      {dir / "garbage.plist",
       "CreatePListFromXMLFile: VXPropertyListCreateFromXMLData says \"unterminated dictionary at "
       "offset 0\"."},
      {dir / "empty.plist", "CreatePListFromXMLFile: VXPropertyListCreateFromXMLData says \""},
      {dir / "huge.plist", "CreatePListFromXMLFile: unable to read 16777217 bytes from file \"" +
                               (dir / "huge.plist").string() + "\"."},
      {dir.path(), "CreatePListFromXMLFile: unable to read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    LogCapture capture;
    EXPECT_FALSE(CreatePListFromXMLFile(c.path.c_str()).has_value());
    EXPECT_TRUE(loggedError(capture, c.message));
  }
}

}  // namespace
