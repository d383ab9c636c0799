/*
 * Checks that folder and file operations started from an opened root stay inside it and do what
 * they report. Each test opens the root, walks to a subfolder, and works with single names inside
 * that folder. A second temporary folder stands for everything outside, so a write that escapes
 * through a link becomes visible there. Results separate a failure from an ordinary "not there" or
 * "already there", and the tests check both layers. Some cases give folders to other owners and
 * therefore need super-user rights.
 */
#include "platform/fs/SafeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/ScopedOverride.h"
#include "support/TestSupport.h"

namespace qb::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using qb::testing::TempDir;

class SafeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root_ / "var/db");
    stdfs::create_directories(outside_.path() / "target");
  }
  // Uses EXPECT because a function returning a value cannot use ASSERT. Callers often use the
  // result as a temporary, so a folder opened from it must keep working after the root object is
  // gone.
  SafeFolder openRoot() {
    auto folder = SafeFolder::openTrusted(root_.path().string());
    EXPECT_TRUE(folder) << folder.error().message();
    return std::move(*folder);
  }
  // Looks only into target, so a test may put its own files beside it without upsetting this
  // check.
  bool outsideIsEmpty() const { return stdfs::is_empty(outside_.path() / "target"); }

  TempDir root_;
  TempDir outside_;
};

TEST_F(SafeFolderTest, CreatesMissingFoldersWithExactModeAndWritesAtomically) {
  // Under this mask a plain mkdir with 0755 would give 0700, so the check below proves that the
  // mode is applied exactly. The mask belongs to the whole process and is put back before the
  // first ASSERT can leave the test.
  const mode_t oldMask = ::umask(077);
  auto settings = openRoot().openFolder("var/db/Quorbis/Settings", Missing::Create, 0755);
  ::umask(oldMask);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(stdfs::status(root_ / "var/db/Quorbis").permissions(), stdfs::perms(0755));

  ASSERT_TRUE(settings->writeFileAtomically("a.plist", qb::testing::bytesOf("one"), 0644));
  // The second write must replace the first file, not fail because the name exists.
  ASSERT_TRUE(settings->writeFileAtomically("a.plist", qb::testing::bytesOf("two"), 0644));
  EXPECT_EQ(qb::testing::readFile(root_ / "var/db/Quorbis/Settings/a.plist"),
            qb::testing::bytesOf("two"));
  EXPECT_EQ(stdfs::status(root_ / "var/db/Quorbis/Settings/a.plist").permissions(),
            stdfs::perms(0644));
  auto files = settings->regularFiles();
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"a.plist"});  // no temporary file left behind

  // The limit is inclusive: the three bytes of "two" fit a limit of 3 and fail with a limit of 2.
  auto read = settings->readFile("a.plist", 3);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, qb::testing::bytesOf("two"));
  EXPECT_EQ(settings->readFile("a.plist", 2).error(), std::errc::file_too_large);
  // A missing file is a successful read with an empty optional, hence the two separate checks.
  auto missing = settings->readFile("none", 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SafeFolderTest, FlagFilesAreCreatedOnceAndRemoved) {
  auto folder = openRoot().openFolder("var/db", Missing::Fail);
  ASSERT_TRUE(folder);
  // Each value_or default is the opposite of the expected value, so an error cannot pass as the
  // right answer. True means this call made the change; false means there was nothing to do.
  EXPECT_EQ(folder->createEmptyFile(".flag", 0644).value_or(false), true);
  EXPECT_EQ(folder->createEmptyFile(".flag", 0644).value_or(true), false);
  EXPECT_EQ(folder->hasFile(".flag").value_or(false), true);
  EXPECT_EQ(folder->removeFile(".flag").value_or(false), true);
  EXPECT_EQ(folder->removeFile(".flag").value_or(true), false);
  EXPECT_EQ(folder->hasFile(".flag").value_or(true), false);
}

// Every way a hostile layout could steer a write out of the root: each must be refused and leave
// the outside untouched.
TEST_F(SafeFolderTest, LinksAndUntrustedFoldersAreRefused) {
  const auto target = outside_.path() / "target";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<bool(const SafeFolder&)> attempt;  // true when the operation succeeded
  };
  const std::vector<Case> cases = {
      {"folder swapped for a link",
       [&] { stdfs::create_directory_symlink(target, root_ / "var/db/Quorbis"); },
       [](const SafeFolder& r) {
         // With Missing::Create, following the link would make Settings inside target, which the
         // outside check would notice.
         return r.openFolder("var/db/Quorbis/Settings", Missing::Create).has_value();
       }},
      {"link as the last folder",
       [&] { stdfs::create_directory_symlink(target, root_ / "var/db/Settings"); },
       [](const SafeFolder& r) {
         return r.openFolder("var/db/Settings", Missing::Fail).has_value();
       }},
      {"flag name is a dangling link",
       [&] { stdfs::create_symlink(target / "planted", root_ / "var/db/.flag"); },
       [](const SafeFolder& r) {
         // Creating through a dangling link would make the file "planted" in target.
         auto f = r.openFolder("var/db", Missing::Fail);
         return f && f->createEmptyFile(".flag", 0644).has_value();
       }},
      {"file name is a link to a file outside",
       [&] {
         // The file lies beside target, so outsideIsEmpty still holds; here the attempted read
         // itself has to fail.
         qb::testing::writeFile(outside_.path() / "secret", "outside");
         stdfs::create_symlink(outside_.path() / "secret", root_ / "var/db/cache");
       },
       [](const SafeFolder& r) {
         auto f = r.openFolder("var/db", Missing::Fail);
         return f && f->readFile("cache", 100).has_value();
       }},
      {"folder writable by others",
       [&] { stdfs::permissions(root_ / "var/db", stdfs::perms(0777)); },
       [](const SafeFolder& r) { return r.openFolder("var/db", Missing::Fail).has_value(); }},
      {"folder writable by a group",
       [&] {
         stdfs::create_directory(root_ / "var/db/g");
         // The owner stays the super-user and others get no write bit, so the group's write bit in
         // 0775 is what must cause the refusal.
         ASSERT_EQ(::chown((root_ / "var/db/g").c_str(), 0, 100), 0);
         stdfs::permissions(root_ / "var/db/g", stdfs::perms(0775));
       },
       [](const SafeFolder& r) { return r.openFolder("var/db/g", Missing::Fail).has_value(); }},
      {"folder owned by someone else",
       [&] {
         stdfs::create_directory(root_ / "var/db/u");
         ASSERT_EQ(::chown((root_ / "var/db/u").c_str(), 65534, 65534), 0);
       },
       [](const SafeFolder& r) { return r.openFolder("var/db/u", Missing::Fail).has_value(); }},
      {"dot-dot in a path", [] {},
       [](const SafeFolder& r) { return r.openFolder("var/../..", Missing::Fail).has_value(); }},
      {"name with a slash", [] {},
       [](const SafeFolder& r) {
         auto f = r.openFolder("var", Missing::Fail);
         // The folder var/db exists, so this write would work if the name were taken as a path.
         return f && f->writeFileAtomically("db/x", {}, 0644).has_value();
       }},
      {"name dot-dot", [] {},
       [](const SafeFolder& r) {
         auto f = r.openFolder("var/db", Missing::Fail);
         return f && f->createEmptyFile("..", 0644).has_value();
       }},
  };
  // Both ways of opening a component: openat2 where the kernel has it, and the openat fallback
  // of older kernels, which refuses links only by O_NOFOLLOW.
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "openat" : "default");
    // The override lives for one round of the outer loop; the optional lets the first round run
    // without it.
    std::optional<ScopedOverride<const ComponentOpening>> forced;
    if (fallback) forced.emplace(ComponentOpening{.forceOpenat = true});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from a fresh tree. remove_all deletes links without following them, so
      // target survives the reset.
      stdfs::remove_all(root_ / "var");
      stdfs::create_directories(root_ / "var/db");
      c.arrange();
      // The root is opened after the layout is arranged, so the attempt meets the altered tree
      // from its first step.
      EXPECT_FALSE(c.attempt(openRoot()));
      EXPECT_TRUE(outsideIsEmpty());
    }
  }
}

TEST_F(SafeFolderTest, ReplacingALinkReplacesTheLinkNotItsTarget) {
  qb::testing::writeFile(outside_.path() / "target/victim", "keep");
  stdfs::create_symlink(outside_.path() / "target/victim", root_ / "var/db/cache");
  auto folder = openRoot().openFolder("var/db", Missing::Fail);
  ASSERT_TRUE(folder);
  // Reading a link fails with ELOOP instead of returning the victim's "keep".
  EXPECT_EQ(folder->readFile("cache", 100).error(), std::errc::too_many_symbolic_link_levels);
  // Writing succeeds where reading is refused, because the new file takes over the directory entry
  // and the link is never opened.
  ASSERT_TRUE(folder->writeFileAtomically("cache", qb::testing::bytesOf("new"), 0644));
  EXPECT_FALSE(stdfs::is_symlink(root_ / "var/db/cache"));
  EXPECT_EQ(qb::testing::readFile(outside_.path() / "target/victim"), qb::testing::bytesOf("keep"));
  // Removing a link removes the link.
  stdfs::create_symlink(outside_.path() / "target/victim", root_ / "var/db/other");
  EXPECT_EQ(folder->removeFile("other").value_or(false), true);
  EXPECT_TRUE(stdfs::exists(outside_.path() / "target/victim"));
}

TEST_F(SafeFolderTest, AFifoIsNotReadAndDoesNotBlock) {
  // A plain open of a FIFO for reading waits for a writer. None exists here, so such an open would
  // hang the test.
  ASSERT_EQ(::mkfifo((root_ / "var/db/fifo").c_str(), 0644), 0);
  auto folder = openRoot().openFolder("var/db", Missing::Fail);
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->readFile("fifo", 100));
  // The default is true, so hasFile must succeed and say false: a FIFO does not count as a file.
  EXPECT_EQ(folder->hasFile("fifo").value_or(true), false);
}

}  // namespace
}  // namespace qb::platform::fs
