/*
 * Tests reading and writing preference dictionaries by domain, home, host and managed user, as
 * well as writing a dictionary to a plain path. System paths are redirected into a temporary root,
 * where tests plant files, call the functions with the unredirected names and look at what is on
 * disk. The writers differ in what they do about missing folders: ordinary preference writes fail,
 * a managed write for the device creates one folder, and one for a user creates the parents too.
 * Several tests also change state of the whole process, such as the umask or the file calls, and
 * restore it through scoped objects.
 */
#include <gtest/gtest.h>
#include <quorbis/foundation/PreferenceFiles.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "platform/prefs/FileCalls.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::plist::Dictionary;
using qb::plist::Format;
using ZEVExtensions::Atomically;

// Every test gets a root of its own; the system's paths land inside it.
class PreferenceFiles : public testing::Test {
 protected:
  // The leading slash is cut off because appending an absolute path to an fs::path replaces the
  // left side. "/Library/a.plist" becomes "Library/a.plist" below the root. The argument must not
  // be empty, or substr throws.
  fs::path at(std::string_view systemPath) const { return root_.path() / systemPath.substr(1); }
  // Folders on the way are created as needed; the tests rely on this, as a new root has no
  // /Library.
  void plant(std::string_view systemPath, std::string_view contents) const {
    qb::testing::writeFile(at(systemPath), contents);
  }
  std::string contentsAt(std::string_view systemPath) const {
    const auto bytes = qb::testing::readFile(at(systemPath));
    return {bytes.begin(), bytes.end()};
  }

  // The test framework builds a new fixture object for each test, so files planted by one test are
  // not seen by the next.
  qb::testing::TempRoot root_;

 private:
};

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails, the test is marked as failed and the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for a scope. The mask belongs to the whole process, so without the restore in the
// destructor it would leak into later tests.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, and there is no separate call to read it first, so setting
  // and saving happen in one step.
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

const Dictionary kSample{{"Enabled", true}, {"Name", "sample"}, {"Count", 3}};

// The old text form keeps these fixtures readable; every form is accepted.
constexpr std::string_view kTextDictionary = "{ Name = sample; }";
const Dictionary kTextValue{{"Name", "sample"}};

TEST_F(PreferenceFiles, EachReaderReadsItsOwnPath) {
  struct Case {
    const char* name;
    // The file is spelled out in full instead of being derived from the arguments, so the test
    // pins down the path layout itself.
    const char* file;
    // A lambda without captures converts to this plain function pointer, which lets each row carry
    // its own call.
    std::optional<Dictionary> (*read)();
  };
  const Case cases[] = {
      {"default home", "/Library/Preferences/com.x.plist",
       [] { return ZEVExtensions::dictionaryWithPrefsFromDomain("com.x"); }},
      {"home", "/Users/alice/Library/Preferences/com.x.plist",
       [] { return ZEVExtensions::dictionaryWithPrefsFromDomain("com.x", "/Users/alice"); }},
      {"home with a trailing slash", "/Users/alice/Library/Preferences/com.x.plist",
       [] { return ZEVExtensions::dictionaryWithPrefsFromDomain("com.x", "/Users/alice/"); }},
      {"by host", "/Users/alice/Library/Preferences/ByHost/com.x.001122334455.plist",
       [] {
         return ZEVExtensions::dictionaryWithPrefsFromDomain("com.x", "/Users/alice",
                                                             "001122334455");
       }},
      {"managed", "/Library/Managed Preferences/com.x.plist",
       [] { return ZEVExtensions::dictionaryWithManagedPrefsFromDomain("com.x"); }},
      {"managed for a user", "/Library/Managed Preferences/alice/com.x.plist",
       [] { return ZEVExtensions::dictionaryWithManagedPrefsFromDomain("com.x", "alice"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that the later success comes from the planted file and not from another place the
    // reader might look in.
    EXPECT_EQ(c.read(), std::nullopt) << "nothing there yet";
    plant(c.file, kTextDictionary);
    EXPECT_EQ(c.read(), kTextValue);
    // Two rows share the same file under /Users/alice, so a leftover would break the check for
    // absence in the second one.
    fs::remove(at(c.file));
  }
}

// Valid lists with another top-level kind and unparsable contents must give the same empty result,
// so a caller cannot tell them from a missing file.
TEST_F(PreferenceFiles, ReadersGiveNullForWhatIsNotADictionary) {
  const std::pair<const char*, const char*> files[] = {
      {"array", "( a, b )"},
      {"string", "\"just text\""},
      {"garbage", "\x01\x02<<"},
      {"empty", ""},
  };
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    plant("/Library/Preferences/com.x.plist", contents);
    EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x"), std::nullopt);
  }
  // The file has to go first, because a folder cannot be created where a regular file stands.
  fs::remove(at("/Library/Preferences/com.x.plist"));
  fs::create_directories(at("/Library/Preferences/com.x.plist"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x"), std::nullopt);
}

// A domain, a by-host extension or a user name that would lead the path out of its folder is
// refused, even when a file waits at the place it would reach.
TEST_F(PreferenceFiles, NamesThatLeaveTheirFolderAreRefused) {
  // These are the bait. From /Library/Preferences, "../evil" would reach /Library/evil.plist; for
  // managed preferences, the user ".." would reach /Library/com.x.plist, and "." or an empty user
  // the file for the whole device. A name check that lets one through would therefore find a
  // dictionary and fail the test.
  plant("/Library/evil.plist", kTextDictionary);
  plant("/Library/Managed Preferences/com.x.plist", kTextDictionary);
  plant("/Library/com.x.plist", kTextDictionary);
  // The length of 5 keeps the zero byte and the x after it. Taken as a C string, the name would
  // end at "com" and look harmless.
  const std::string_view withNul("com\0x", 5);
  qb::platform::LogCapture quiet;  // the refused writes log their failure

  for (std::string_view domain :
       {std::string_view("../evil"), std::string_view("a/b"), std::string_view(""), withNul}) {
    SCOPED_TRACE(std::string(domain));
    EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain(domain), std::nullopt);
    EXPECT_EQ(ZEVExtensions::dictionaryWithManagedPrefsFromDomain(domain), std::nullopt);
    EXPECT_FALSE(ZEVExtensions::writePrefsInDomain(kSample, domain));
    EXPECT_FALSE(ZEVExtensions::writeManagedPrefsInDomain(kSample, domain));
  }
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("evil", "/", "../../x"), std::nullopt);
  EXPECT_FALSE(ZEVExtensions::writePrefsInDomain(kSample, "evil", "/", "/../../x"));
  for (std::string_view user : {"..", ".", "", "a/b"}) {
    SCOPED_TRACE(std::string(user));
    EXPECT_EQ(ZEVExtensions::dictionaryWithManagedPrefsFromDomain("com.x", user), std::nullopt);
    EXPECT_FALSE(ZEVExtensions::writeManagedPrefsInDomain(kSample, "com.x", user));
  }
  // The refused writes used kSample, so unchanged contents show that none of them reached these
  // files.
  EXPECT_EQ(contentsAt("/Library/evil.plist"), kTextDictionary);
  EXPECT_EQ(contentsAt("/Library/com.x.plist"), kTextDictionary);
  EXPECT_EQ(contentsAt("/Library/Managed Preferences/com.x.plist"), kTextDictionary);
}

TEST_F(PreferenceFiles, AFailedWriteNamesTheFolderAndDomain) {
  qb::platform::LogCapture capture;
  // No home was created for this user, so the target folder is missing and the write has to fail.
  EXPECT_FALSE(ZEVExtensions::writePrefsInDomain(kSample, "com.x", "/Users/nobody"));
  const std::string expected =
      "ZEVD.writePrefsInDomain _VXPreferencesWriteDomainDictionaryToPath(path=\"" +
      at("/Users/nobody/Library/Preferences").string() +
      "\",  domain=\"com.x\") = FAIL! (Make sure path does not contain domain and that the path "
      "exists on your volume.  You may need to remove the local home if you continue to have "
      "this problem.)";
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, expected);
  EXPECT_EQ(capture.records()[0].type, qb::platform::SystemLogType::Default);

  // Drops the message of the first write, which would otherwise make the check for silence fail.
  capture.clear();
  EXPECT_FALSE(ZEVExtensions::writePrefsInDomain(kSample, "com.x", "/Users/nobody", "0011"));
  EXPECT_TRUE(capture.records().empty()) << "the by-host write fails silently";
}

TEST_F(PreferenceFiles, WrittenDomainsReadBack) {
  // Ordinary preference writes do not create folders, so they must exist beforehand. Making ByHost
  // creates /Library/Preferences as well.
  fs::create_directories(at("/Library/Preferences/ByHost"));
  fs::create_directories(at("/Users/alice/Library/Preferences"));
  qb::platform::LogCapture capture;

  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(kSample, "com.x"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x"), kSample);
  EXPECT_TRUE(contentsAt("/Library/Preferences/com.x.plist").starts_with("<?xml"));

  // Written with a trailing slash and read without one: both spellings of the home must lead to
  // the same file.
  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(kSample, "com.x", "/Users/alice/"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x", "/Users/alice"), kSample);

  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(kSample, "com.x", "/", "0011"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x", "/", "0011"), kSample);
  EXPECT_TRUE(fs::exists(at("/Library/Preferences/ByHost/com.x.0011.plist")));

  // Rewriting replaces the whole dictionary.
  const Dictionary smaller{{"Only", 1}};
  ASSERT_TRUE(ZEVExtensions::writePrefsInDomain(smaller, "com.x"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithPrefsFromDomain("com.x"), smaller);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(PreferenceFiles, ManagedWriteCreatesTheMissingFolderAndRetries) {
  fs::create_directories(at("/Library"));
  // Under this mask a plain mkdir with 0755 would give 0755 & ~077 = 0700. Finding 0755 below
  // proves that the folder's mode does not depend on the caller's umask.
  UmaskGuard mask(077);
  ASSERT_TRUE(ZEVExtensions::writeManagedPrefsInDomain(kSample, "com.x"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithManagedPrefsFromDomain("com.x"), kSample);

  const fs::path folder = at("/Library/Managed Preferences");
  EXPECT_EQ(modeOf(folder), 0755u);
  // Giving a folder to user and group 0 takes super-user rights, so the owner is checked only when
  // the test has them.
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
}

// Differs from the test above in that /Library is missing too. One level may be created for the
// device, but not two.
TEST_F(PreferenceFiles, ManagedWriteForTheDeviceDoesNotCreateParents) {
  EXPECT_FALSE(ZEVExtensions::writeManagedPrefsInDomain(kSample, "com.x"));
  EXPECT_FALSE(fs::exists(at("/Library")));
}

TEST_F(PreferenceFiles, ManagedWriteForAUserCreatesTheFolderWithItsParents) {
  UmaskGuard mask(077);
  ASSERT_TRUE(ZEVExtensions::writeManagedPrefsInDomain(kSample, "com.x", "alice"));
  EXPECT_EQ(ZEVExtensions::dictionaryWithManagedPrefsFromDomain("com.x", "alice"), kSample);
  // Each level is checked, since a mode applied just to the last folder would leave its parents at
  // 0700 under this umask.
  for (const char* folder :
       {"/Library", "/Library/Managed Preferences", "/Library/Managed Preferences/alice"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(modeOf(at(folder)), 0755u);
  }
}

TEST_F(PreferenceFiles, WriteToFileInEachFormAndMode) {
  for (Format format : {Format::Xml, Format::Binary}) {
    for (Atomically atomically : {Atomically::Yes, Atomically::No}) {
      SCOPED_TRACE(std::string(qb::plist::formatName(format)) +
                   (atomically == Atomically::Yes ? " atomically" : " in place"));
      // Planted again in each round, so that every combination has to replace existing contents;
      // it also creates /var.
      plant("/var/out.plist", "old");
      ASSERT_TRUE(ZEVExtensions::writeToFile(kSample, "/var/out.plist", format, atomically));
      const auto bytes = qb::testing::readFile(at("/var/out.plist"));
      // read reports the form it recognized through this pointer, which shows that the requested
      // format was really written and not merely something readable.
      Format detected{};
      const auto reread = qb::plist::read(bytes, {}, &detected);
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ(detected, format);
      EXPECT_EQ(*reread, PlistValue(kSample));
    }
  }
  EXPECT_FALSE(
      ZEVExtensions::writeToFile(kSample, "/missing/out.plist", Format::Xml, Atomically::Yes));
}

// The text form can be read but not written, which makes it a simple way to provoke a serializer
// error. The old contents must survive, so the file may not be touched before serialization has
// succeeded.
TEST_F(PreferenceFiles, WriteToFileLogsASerializerError) {
  qb::platform::LogCapture capture;
  plant("/var/out.plist", "old");
  EXPECT_FALSE(
      ZEVExtensions::writeToFile(kSample, "/var/out.plist", Format::Text, Atomically::Yes));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].message.starts_with(
      "[HXDictionary -writeToFile]: [HXPropertyListSerialization dataFromPropertyList:]: "
      "returned \""));
  EXPECT_EQ(contentsAt("/var/out.plist"), "old");
}

TEST_F(PreferenceFiles, AFailedFlushKeepsTheOldFile) {
  plant("/var/out.plist", "old");
  class FsyncFails : public qb::platform::FileCalls {
   public:
    int fsync(int) override {
      errno = EIO;
      return -1;
    }
  } calls;
  // Routes file calls to the failing object until the end of the test. It is declared after calls
  // and so is destroyed first, which keeps the override from pointing at a dead object.
  qb::platform::ScopedOverride<qb::platform::FileCalls> scope(calls);
  EXPECT_FALSE(ZEVExtensions::writeToFile(kSample, "/var/out.plist", Format::Xml, Atomically::Yes));
  EXPECT_EQ(contentsAt("/var/out.plist"), "old");
  // One entry in the folder means that the old file is there alone and the failed write left no
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("/var")), fs::directory_iterator()), 1);
}

}  // namespace
