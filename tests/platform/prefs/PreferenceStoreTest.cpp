/*
 * Runs the file functions of the preference store on real files in temporary folders: atomic and
 * in-place writes, reads, and the making of folders. To provoke failures, a test builds a subclass
 * of FileCalls and installs it with ScopedOverride; while that scope lasts, the code under test
 * makes its system calls through the subclass, which fails chosen ones and forwards the rest. The
 * replacement is declared before the scope, so it outlives its use. Faults are picked by call
 * number, so tests that name a fixed number depend on the order in which the tested code makes its
 * calls.
 */
#include "platform/prefs/PreferenceStore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/ScopedOverride.h"
#include "platform/prefs/FileCalls.h"
#include "support/TestSupport.h"

namespace qb::platform {
namespace {

using qb::testing::bytesOf;
using qb::testing::TempDir;

// Error and NoSpace make the chosen call return -1 with EIO or ENOSPC. ShortWrite lets it succeed
// but take a single byte, and has an effect only if the chosen call is a write.
enum class Fault { Error, NoSpace, ShortWrite };

// Counts every call of the file layer and makes call number `failAt` (1-based) go wrong.
class FaultyCalls : public FileCalls {
 public:
  // Counting starts at 1, so a failAt of 0 matches no call and gives a pure counter.
  FaultyCalls(int failAt, Fault fault) : failAt_(failAt), fault_(fault) {}

  int calls() const { return count_; }
  bool fsyncFailed() const { return fsyncFailed_; }
  int renames() const { return renames_; }

  int openat(int dirfd, const char* path, int flags, mode_t mode) override {
    return fails() ? failed() : FileCalls::openat(dirfd, path, flags, mode);
  }
  ssize_t write(int fd, const void* buffer, size_t size) override {
    // Uses hit() rather than fails(), because a short write has to be caught here and fails()
    // would report it as no fault.
    if (hit()) {
      // A short write is not an error: the writer must carry on with the rest.
      if (fault_ == Fault::ShortWrite) {
        return FileCalls::write(fd, buffer, size > 1 ? 1 : size);
      }
      return failed();
    }
    return FileCalls::write(fd, buffer, size);
  }
  int fsync(int fd) override {
    if (fails()) {
      // Remembered so that a test can insist that the write as a whole was reported as failed.
      fsyncFailed_ = true;
      return failed();
    }
    return FileCalls::fsync(fd);
  }
  int close(int fd) override {
    // The descriptor is released even when close reports an error, as on Linux.
    const int rc = FileCalls::close(fd);
    return fails() ? failed() : rc;
  }
  int renameat(int a, const char* from, int b, const char* to) override {
    // A failing rename returns before the real call, so both names stay as they were.
    if (fails()) {
      return failed();
    }
    ++renames_;
    return FileCalls::renameat(a, from, b, to);
  }
  int unlinkat(int dirfd, const char* path, int flags) override {
    // Cleaning up never fails here: the test checks that it happens.
    ++count_;
    return FileCalls::unlinkat(dirfd, path, flags);
  }
  int fstatat(int dirfd, const char* path, struct stat* out, int flags) override {
    return fails() ? failed() : FileCalls::fstatat(dirfd, path, out, flags);
  }
  int fchmod(int fd, mode_t mode) override {
    return fails() ? failed() : FileCalls::fchmod(fd, mode);
  }
  int fchown(int fd, uid_t owner, gid_t group) override {
    return fails() ? failed() : FileCalls::fchown(fd, owner, group);
  }
  int mkdirat(int dirfd, const char* path, mode_t mode) override {
    return fails() ? failed() : FileCalls::mkdirat(dirfd, path, mode);
  }

 private:
  // Advances the counter as a side effect, so an override must ask exactly once per call, through
  // this or fails(). Equality makes the fault strike once: with failAt_ 3, the third call goes
  // wrong and the fourth goes through.
  bool hit() { return ++count_ == failAt_; }
  // Short writes affect writes only; every other call then goes through.
  bool fails() { return hit() && fault_ != Fault::ShortWrite; }
  int failed() {
    errno = fault_ == Fault::NoSpace ? ENOSPC : EIO;
    return -1;
  }

  int failAt_;
  Fault fault_;
  int count_ = 0;
  int renames_ = 0;
  bool fsyncFailed_ = false;
};

std::string contentsOf(const std::filesystem::path& path) {
  const auto bytes = qb::testing::readFile(path);
  return {bytes.begin(), bytes.end()};
}

// Lists hidden files as well, so a leftover temporary file would show up. The order is
// unspecified, which doesn't matter to callers that expect a single name.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The mask drops the file type and keeps the permission and special bits: 0100644 becomes 0644. If
// stat fails, the zeroed struct makes the result 0 and the test goes on with a recorded failure.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for one scope and puts the old one back, even when an ASSERT returns early. The
// umask belongs to the whole process, so without this it would leak into later tests.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(AtomicWrite, ReplacesTheFileAndLeavesNothingElse) {
  TempDir dir;
  qb::testing::writeFile(dir / "prefs.plist", "old");
  const auto written =
      writeFileContents((dir / "prefs.plist").string(), bytesOf("new content"), WriteMode::Atomic);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(contentsOf(dir / "prefs.plist"), "new content");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"prefs.plist"});
}

// Every call of the write path fails in turn, in each way a disk can fail. Whatever happens, the
// file holds the old content or the new, no temporary file is left behind, and a write whose
// flush failed is never reported as done.
TEST(AtomicWrite, AFaultAtAnyCallLeavesOldOrNewContent) {
  TempDir dir;
  const auto file = dir / "prefs.plist";
  // Large and unlike the old content, so a partly written file matches neither. After a short
  // write of one byte, 99999 remain for the writer to carry on with.
  const std::string fresh(100000, 'n');

  int cleanRunCalls = 0;
  {
    qb::testing::writeFile(file, "old");
    // A clean run measures how many calls there are to break, which lets the loops below follow
    // the writer when its sequence of calls changes.
    FaultyCalls counting(0, Fault::Error);
    ScopedOverride<FileCalls> scope(counting);
    ASSERT_TRUE(writeFileContents(file.string(), bytesOf(fresh), WriteMode::Atomic).has_value());
    cleanRunCalls = counting.calls();
  }
  // If the override were not in effect the count would be 0 and the loops would pass without
  // testing anything.
  ASSERT_GT(cleanRunCalls, 5);

  for (Fault fault : {Fault::Error, Fault::NoSpace, Fault::ShortWrite}) {
    for (int k = 1; k <= cleanRunCalls; ++k) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                   std::to_string(k));
      // The previous round may have left the new content behind, so each one starts again from the
      // old.
      qb::testing::writeFile(file, "old");
      FaultyCalls faulty(k, fault);
      bool ok = false;
      {
        ScopedOverride<FileCalls> scope(faulty);
        ok = writeFileContents(file.string(), bytesOf(fresh), WriteMode::Atomic).has_value();
      }
      const std::string now = contentsOf(file);
      // Either content is accepted after a failure, because an error that comes after the rename
      // can no longer bring the old file back. Success is held to more: it must mean the new
      // content.
      EXPECT_TRUE(now == "old" || now == fresh);
      if (ok) {
        EXPECT_EQ(now, fresh);
      }
      if (faulty.fsyncFailed()) {
        EXPECT_FALSE(ok);
      }
      if (fault == Fault::ShortWrite) {
        // In this mode no call returns an error, so the writer has no ground to give up.
        EXPECT_TRUE(ok);
      }
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"prefs.plist"});
    }
  }
}

TEST(AtomicWrite, AFailedFlushIsFinal) {
  TempDir dir;
  const auto file = dir / "prefs.plist";
  qb::testing::writeFile(file, "old");

  // Find the call that flushes the temporary file: the first fsync of a clean run.
  class FirstFsyncFails : public FileCalls {
   public:
    // Fails on every call, not just the first, and never reaches the disk. A writer that tried
    // again would therefore be seen in the count.
    int fsync(int) override {
      ++fsyncs;
      errno = EIO;
      return -1;
    }
    int renameat(int a, const char* from, int b, const char* to) override {
      ++renames;
      return FileCalls::renameat(a, from, b, to);
    }
    int fsyncs = 0;
    int renames = 0;
  } calls;
  ScopedOverride<FileCalls> scope(calls);
  const auto written = writeFileContents(file.string(), bytesOf("new"), WriteMode::Atomic);
  ASSERT_FALSE(written.has_value());
  // Error codes are equal only if the category matches too, so the writer must report errno under
  // the system category.
  EXPECT_EQ(written.error(), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(calls.fsyncs, 1) << "no second try after a failed flush";
  // No rename means the flush comes first: content that may not have reached the disk must not
  // take the place of the old file.
  EXPECT_EQ(calls.renames, 0);
  EXPECT_EQ(contentsOf(file), "old");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"prefs.plist"});
}

TEST(AtomicWrite, KeepsThePermissionsOfTheFileItReplaces) {
  TempDir dir;
  const auto file = dir / "secret.plist";
  qb::testing::writeFile(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // With this mask the two cases differ: 0600 can only come from the replaced file, while the new
  // file gets 0644, which is 0666 with the 022 bits cleared.
  UmaskGuard mask(022);
  ASSERT_TRUE(writeFileContents(file.string(), bytesOf("new"), WriteMode::Atomic).has_value());
  EXPECT_EQ(modeOf(file), 0600u);

  const auto created = dir / "new.plist";
  ASSERT_TRUE(writeFileContents(created.string(), bytesOf("x"), WriteMode::Atomic).has_value());
  EXPECT_EQ(modeOf(created), 0644u);
}

TEST(AtomicWrite, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  qb::testing::writeFile(dir / "target", "untouched");
  // A rename acts on the link itself, so the name becomes a regular file and the link's target
  // keeps its content.
  std::filesystem::create_symlink(dir / "target", dir / "prefs.plist");
  ASSERT_TRUE(writeFileContents((dir / "prefs.plist").string(), bytesOf("new"), WriteMode::Atomic)
                  .has_value());
  EXPECT_EQ(contentsOf(dir / "target"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "prefs.plist"));
  EXPECT_EQ(contentsOf(dir / "prefs.plist"), "new");
}

TEST(AtomicWrite, FailsWhenTheFolderIsMissing) {
  TempDir dir;
  const auto written = writeFileContents((dir / "missing" / "prefs.plist").string(), bytesOf("x"),
                                         WriteMode::Atomic);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(InPlaceWrite, TruncatesAndWrites) {
  TempDir dir;
  const auto file = dir / "prefs.plist";
  // Longer than the new content on purpose: without truncation the file would read "newuch longer
  // old content".
  qb::testing::writeFile(file, "a much longer old content");
  ASSERT_TRUE(writeFileContents(file.string(), bytesOf("new"), WriteMode::InPlace).has_value());
  EXPECT_EQ(contentsOf(file), "new");

  FaultyCalls fullDisk(2, Fault::NoSpace);  // open, then the write
  ScopedOverride<FileCalls> scope(fullDisk);
  const auto written = writeFileContents(file.string(), bytesOf("x"), WriteMode::InPlace);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::error_code(ENOSPC, std::system_category()));
}

TEST(ReadFileContents, TellsAbsentFromUnreadable) {
  TempDir dir;
  qb::testing::writeFile(dir / "file", "bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");

  // The result has two layers: the outer one is empty on an error, the inner one when there is no
  // file. Only a value in both means that bytes were read, so callers have to test them in that
  // order.
  auto present = readFileContents((dir / "file").string());
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ(**present, bytesOf("bytes"));

  // The second path goes through a regular file, for which the system reports ENOTDIR instead of
  // ENOENT. Both count as absent.
  for (const char* absent : {"missing", "file/below-a-file"}) {
    SCOPED_TRACE(absent);
    auto result = readFileContents((dir / absent).string());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
  // Neither may read as an empty file; the FIFO must not block the reader either.
  EXPECT_FALSE(readFileContents((dir / "folder").string()).has_value());
  // Nothing has the other end open, so an ordinary blocking open for reading would hang the test
  // here.
  EXPECT_FALSE(readFileContents((dir / "fifo").string()).has_value());
}

TEST(CreateDirectory, GivesTheExactModeWhateverTheUmask) {
  TempDir dir;
  // mkdir alone would give 0700 under this mask, since 0755 loses its group and other bits. The
  // exact mode has to be set in a later step.
  UmaskGuard mask(077);
  const auto folder = dir / "Managed";
  ASSERT_TRUE(createDirectory(folder.string(), 0755, 0, 0, CreateParents::No).has_value());
  EXPECT_EQ(modeOf(folder), 0755u);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Owner and group 0 were asked for. Root must get them, while for other users the call succeeds
  // although the folder stays theirs.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid()) << "a non-root caller keeps the folder it made";
  }

  // Without parents, an existing folder is an error, so a caller can tell that it was not the one
  // that made it.
  const auto again = createDirectory(folder.string(), 0755, 0, 0, CreateParents::No);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::error_code(EEXIST, std::system_category()));
}

TEST(CreateDirectory, WithParentsMakesEachMissingFolderAlike) {
  TempDir dir;
  UmaskGuard mask(077);
  std::filesystem::create_directory(dir / "a");
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0700), 0);
  const auto deep = dir / "a" / "b" / "c";
  // The trailing slash must not count as one more, empty folder name. The mode goes to b and c
  // alike, while a keeps the 0700 set above.
  ASSERT_TRUE(createDirectory(deep.string() + "/", 0755, 0, 0, CreateParents::Yes).has_value());
  EXPECT_EQ(modeOf(dir / "a"), 0700u) << "an existing folder is left as it is";
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  // With parents allowed, a folder that already exists counts as success, unlike the EEXIST of the
  // test before.
  EXPECT_TRUE(createDirectory(deep.string(), 0755, 0, 0, CreateParents::Yes).has_value());

  // A regular file in the middle of the path can't be passed over as an existing folder, so the
  // call has to fail.
  qb::testing::writeFile(dir / "file", "");
  EXPECT_FALSE(
      createDirectory((dir / "file" / "x").string(), 0755, 0, 0, CreateParents::Yes).has_value());
}

TEST(CreateDirectory, RootRequiresTheOwnerChangeToWork) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only the super-user can be refused a change of owner it asked for";
  }
  TempDir dir;
  // The fault is aimed by position, so an extra file call before fchown would move it to another
  // step and the test would no longer check the change of owner.
  FaultyCalls refuseChown(3, Fault::Error);  // mkdirat, openat, fchown
  ScopedOverride<FileCalls> scope(refuseChown);
  EXPECT_FALSE(createDirectory((dir / "x").string(), 0755, 0, 0, CreateParents::No).has_value());
}

}  // namespace
}  // namespace qb::platform
