/*
 * Runs the folder-based extension registry against descriptor files laid out in a temporary root,
 * and the shell metadata decoder against literal JSON. The fixture registers one fake user in an
 * overridden user directory, so the registry finds that user's home from the uid it is given. Each
 * registry test writes its files first and then asks for one listing, which carries both the
 * accepted extensions and the problems met on the way. A bad entry must cost only itself and leave
 * a problem naming it.
 */
#include "platform/extensions/ExtensionRegistry.h"

#include <quorbis/foundation/PlistCodec.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/ScopedOverride.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::platform::FolderExtensionRegistry;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::FakeUserDirectory;

// Writes one property list and creates its parent folders as needed. The mode is set by chmod
// after the write, so the umask of the test run cannot alter it. The ASSERT works here because the
// function returns void, but it ends only this helper, not the calling test.
void writeDescriptor(const fs::path& file, Dictionary fields, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  auto xml = qb::plist::writeXml(Value(std::move(fields)));
  ASSERT_TRUE(xml);
  qb::testing::writeFile(file, std::string(xml->begin(), xml->end()));
  ::chmod(file.c_str(), mode);
}

class ExtensionRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the super-user the test plays an ordinary user, 4501, and hands files over with chown.
    // Without that right it keeps its own uid, the one owner it can give files to.
    uid_ = ::geteuid() == 0 ? 4501 : ::geteuid();
    auto user = FakeUserDirectory::makeUser("kim", uid_);
    user.homeDirectory = "/home/kim";
    directory_.addUser(std::move(user));
    fs::create_directories(root_ / "home/kim");
    ::chown((root_ / "home/kim").c_str(), uid_, ::getegid());
  }
  std::vector<std::string> identifiers(const qb::platform::ExtensionListing& listing) {
    std::vector<std::string> ids;
    for (const auto& e : listing.extensions) ids.push_back(e.identifier);
    return ids;
  }
  // Matches a substring, so a test can name a file without spelling out the whole message.
  bool hasProblem(const qb::platform::ExtensionListing& listing, std::string_view text) {
    return std::any_of(listing.problems.begin(), listing.problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
  }

  qb::testing::TempRoot root_{"qbe"};
  FakeUserDirectory directory_;
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scopedDirectory_{directory_};
  uid_t uid_ = 0;
};

TEST_F(ExtensionRegistry, ListsTheSystemsThenTheUsersThenTheShells) {
  writeDescriptor(root_ / "usr/share/quorbis/extensions/a.plist",
                  {{"Identifier", "com.example.a"},
                   {"FirstRegisteredIdentifier", "com.example.old-a"},
                   {"DisplayName", "A"},
                   {"ExtensionPoint", "com.zorvane.widgets"},
                   {"Location", "/opt/a"}});
  const fs::path userFolder = root_ / "home/kim/.local/share/quorbis/extensions";
  writeDescriptor(userFolder / "b.plist", {{"Identifier", "com.example.b"}});
  // The folders were made by the test process, so each level is given to the user: b.plist,
  // extensions, quorbis, share, .local and kim. The loop stops at home, which is not changed.
  for (fs::path p = userFolder / "b.plist"; p != root_ / "home"; p = p.parent_path()) {
    ::lchown(p.c_str(), uid_, ::getegid());
  }
  // A valid descriptor under another suffix: it must be neither listed nor reported.
  writeDescriptor(root_ / "usr/share/quorbis/extensions/notes.txt", {{"Identifier", "skipped"}});
  const fs::path shell = root_ / "usr/share/gnome-shell/extensions/clock@example.org";
  fs::create_directories(shell);
  qb::testing::writeFile(shell / "metadata.json", R"({"uuid": "clock@example.org", "name": "Clock"})");

  const auto listing = FolderExtensionRegistry().installedExtensions(uid_);
  // The order is part of the contract, and the indexes 0 and 2 below rely on it.
  EXPECT_EQ(identifiers(listing),
            (std::vector<std::string>{"com.example.a", "com.example.b", "clock@example.org"}));
  EXPECT_TRUE(listing.problems.empty()) << listing.problems.front();
  const auto& a = listing.extensions[0];
  EXPECT_EQ(a.firstRegisteredIdentifier, "com.example.old-a");
  EXPECT_EQ(*a.attributes.getString(qb::platform::kExtensionPointAttribute), "com.zorvane.widgets");
  EXPECT_EQ(a.location, "/opt/a");
  const auto& clock = listing.extensions[2];
  EXPECT_EQ(clock.displayName, "Clock");
  // The expected location has no temporary root in front: results carry the path as the system
  // would see it.
  EXPECT_EQ(clock.location, "/usr/share/gnome-shell/extensions/clock@example.org");
  EXPECT_EQ(*clock.attributes.getString(qb::platform::kExtensionPointAttribute),
            qb::platform::kShellExtensionPoint);
}

TEST_F(ExtensionRegistry, LeavesOutWhatCannotBeTrustedOrRead) {
  const fs::path folder = root_ / "usr/share/quorbis/extensions";
  writeDescriptor(folder / "good.plist", {{"Identifier", "com.example.good"}});
  // The content is valid, so the mode 0666 alone has to keep this one out.
  writeDescriptor(folder / "writable.plist", {{"Identifier", "com.example.writable"}}, 0666);
  writeDescriptor(folder / "nameless.plist", {{"DisplayName", "no identifier"}});
  qb::testing::writeFile(folder / "garbage.plist", "not a property list");
  // The target is acceptable, so following the link would list com.example.good twice.
  fs::create_symlink(folder / "good.plist", folder / "link.plist");
  const fs::path shell = root_ / "usr/share/gnome-shell/extensions";
  fs::create_directories(shell / "broken");
  qb::testing::writeFile(shell / "broken/metadata.json", R"({"uuid": )");
  fs::create_directories(shell / "no-metadata");

  const auto listing = FolderExtensionRegistry().installedExtensions(uid_);
  EXPECT_EQ(identifiers(listing), std::vector<std::string>{"com.example.good"});
  EXPECT_TRUE(hasProblem(listing, "writable.plist"));
  EXPECT_TRUE(hasProblem(listing, "nameless.plist"));
  EXPECT_TRUE(hasProblem(listing, "garbage.plist"));
  EXPECT_TRUE(hasProblem(listing, "broken/metadata.json"));
  // A shell folder without metadata.json is passed over in silence, unlike one whose metadata
  // cannot be parsed.
  EXPECT_FALSE(hasProblem(listing, "no-metadata"));
  // A link is not a regular file of the folder: it is not even considered.
  EXPECT_FALSE(hasProblem(listing, "link.plist"));
}

TEST_F(ExtensionRegistry, AFolderOthersMayWriteIsRefused) {
  const fs::path folder = root_ / "usr/share/quorbis/extensions";
  // The descriptor itself is acceptable; the folder's mode 0777 must be enough to drop it, and the
  // problem names the folder.
  writeDescriptor(folder / "good.plist", {{"Identifier", "com.example.good"}});
  ::chmod(folder.c_str(), 0777);
  const auto listing = FolderExtensionRegistry().installedExtensions(uid_);
  EXPECT_TRUE(listing.extensions.empty());
  EXPECT_TRUE(hasProblem(listing, "/usr/share/quorbis/extensions"));
}

TEST(ShellExtensionMetadata, ReadsTheIdentityAndSkipsTheRest) {
  struct Case {
    const char* json;
    std::optional<std::string> uuid;
  };
  const Case cases[] = {
      {R"({"name": "N", "uuid": "a@b", "x": {"y": [1, -2.5e3, true, null]}})", "a@b"},
      {R"({"uuid": "\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"uuid": ""})", std::nullopt},
      {R"({"uuid": 3})", std::nullopt},
      {R"({"uuid": "a"} trailing)", std::nullopt},
      {R"({"uuid": "\ud800"})", std::nullopt},
      {R"([{"uuid": "a"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = qb::platform::decodeShellExtensionMetadata(qb::testing::bytesOf(c.json), "/x");
    EXPECT_EQ(parsed ? std::optional<std::string>(parsed->identifier) : std::nullopt, c.uuid);
  }
  // This is well-formed JSON with a usable uuid after 1000 nested arrays. It must still be
  // refused, so the decoder has to limit depth even in values it skips.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_FALSE(qb::platform::decodeShellExtensionMetadata(
      qb::testing::bytesOf("{\"a\": " + deep + ", \"uuid\": \"u\"}"), "/x"));
}

}  // namespace
