/*
 * Checks the account records that are kept in two places: a property list in the user's home,
 * keyed by account type and payload UUID, and a list in the profile's own user data. The fixture
 * puts a made-up user and home under a temporary root, so the code under test resolves GUIDs and
 * paths there. Adding writes to both places, reading prefers the user's file and falls back to the
 * profile, and removal changes the file alone. The later tests cover the cases where there is no
 * file to use, or where the file or its folder must not be written.
 */
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/profile/QBProfile.h>
#include <quorbis/settings/QBProfileUserAccounts.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "platform/base/ScopedOverride.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::FakeUserDirectory;
using Utilities = QBProfileUserAccountUtilties;

// Serves both as the type of the test payload and as the key of its account array in the user's
// file.
constexpr std::string_view kMail = "com.example.mail";

std::string lowercase(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class AccountRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the super-user the home belongs to another user, as it would on a machine.
    uid_ = ::geteuid() == 0 ? 4242 : ::geteuid();
    auto user = FakeUserDirectory::makeUser("jo", uid_, ::geteuid() == 0 ? 4242 : ::getegid());
    // The directory reports the home without the temporary root, while home() includes it. Paths
    // returned by the utilities are therefore compared without the root, and files are examined
    // with it.
    user.homeDirectory = "/home/jo";
    // The GUID has to be copied before the next line moves the user away.
    guid_ = user.generatedUID;
    directory_.addUser(std::move(user));
    fs::create_directories(home());
    // The home must really belong to the user, since the tests compare the owner of the written
    // folder and file with uid_.
    ASSERT_EQ(::chown(home().c_str(), uid_, ::geteuid() == 0 ? 4242 : ::getegid()), 0);
    ::chmod(home().c_str(), 0755);
  }

  fs::path home() const { return root_ / "home/jo"; }
  fs::path file() const { return home() / ".local/share/Quorbis/com.zorvane.quorbis.plist"; }

  // A file that is missing or is not a dictionary fails the test but still returns an empty
  // dictionary, so callers never dereference an absent value.
  Dictionary fileContents() const {
    auto value = qb::plist::read(qb::testing::readFile(file()));
    EXPECT_TRUE(value && value->isDictionary());
    return value && value->isDictionary() ? *value->asDictionary() : Dictionary();
  }

  std::shared_ptr<QBProfile> profile() {
    Dictionary doc{{"PayloadUUID", "7B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E"},
                   {"PayloadIdentifier", "com.example.accounts"},
                   {"PayloadType", "Configuration"},
                   {"PayloadContent",
                    Array{Dictionary{{"PayloadType", std::string(kMail)}, {"PayloadUUID", "M-1"}}}}};
    auto made = QBProfile::initWithConfigurationProfileDictionary(&doc);
    EXPECT_NE(made, nullptr);
    // The assigned GUID tells the account calls whose file to use, as they are given only the
    // profile.
    if (made) made->setAssignedUserGUID(guid_);
    return made;
  }

  qb::testing::TempRoot root_{"qba"};
  FakeUserDirectory directory_;
  // Declared after directory_ so that it is destroyed first: the override ends while the directory
  // it refers to still exists.
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scopedDirectory_{directory_};
  uid_t uid_ = 0;
  std::string guid_;
};

TEST_F(AccountRecords, TheFileLivesInTheUsersHomeAndBelongsToTheUser) {
  EXPECT_EQ(Utilities::prefsFileLocationFromGUID(guid_),
            "/home/jo/.local/share/Quorbis/com.zorvane.quorbis.plist");
  ASSERT_TRUE(Utilities::writeUserAccountArrayData(Array{Value("x")}, kMail, guid_));
  struct stat folder {}, written {};
  ASSERT_EQ(::lstat(file().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(file().c_str(), &written), 0);
  // The folder is compared in full, including the special bits. The file check below only demands
  // that group and others have no access, and leaves the owner's bits open.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, uid_);
  EXPECT_EQ(written.st_uid, uid_);
  EXPECT_EQ(written.st_mode & 077, 0u);
  EXPECT_EQ(fileContents(), (Dictionary{{kMail, Array{Value("x")}}}));

  std::string name;
  std::uint32_t uid = 0;
  // GUIDs match regardless of case, and the name returned is the one in the directory.
  EXPECT_TRUE(Utilities::userInfoFromGUID(lowercase(guid_), &name, &uid));
  EXPECT_EQ(name, "jo");
  EXPECT_EQ(uid, uid_);
}

// The two UUIDs differ only in case and so mean the same payload. The file replaces its entry and
// holds "second" alone, whereas the profile's list appends and keeps both.
TEST_F(AccountRecords, AddingTwiceKeepsOneFileEntryAndTwoProfileEntries) {
  auto made = profile();
  ASSERT_TRUE(QBProfileUserAccounts::addAccountInfo(*made, Value("first"), "ABC", kMail));
  ASSERT_TRUE(QBProfileUserAccounts::addAccountInfo(*made, Value("second"), "abc", kMail));

  const Dictionary contents = fileContents();
  ASSERT_NE(contents.getArray(kMail), nullptr);
  EXPECT_EQ(contents.getArray(kMail)->size(), 1u);
  auto record = made->userDataForKey("ProfileAccounts");
  ASSERT_TRUE(record && record->isDictionary());
  EXPECT_EQ(record->asDictionary()->getArray(kMail)->size(), 2u);
  EXPECT_EQ(QBProfileUserAccounts::getAccountInfoForAccountType(*made, kMail, "Abc"),
            Value("second"));
  // Types that are empty or have no accounts are passed over, and the search goes on to the next
  // type in the array.
  EXPECT_TRUE(QBProfileUserAccounts::accountExistsInUserHomeForAccountTypes(
      Array{Value(""), Value("other"), Value(std::string(kMail))}, "ABC", guid_));

  // With the user's file gone the profile's record answers, oldest entry first.
  fs::remove(file());
  EXPECT_EQ(QBProfileUserAccounts::getAccountInfoForAccountTypes(
                *made, Array{Value("other"), Value(std::string(kMail))}, "abc"),
            Value("first"));
  // This check looks at the user's file alone, so it says no although the profile's record has
  // just answered for the same payload.
  EXPECT_FALSE(QBProfileUserAccounts::accountExistsInUserHome(kMail, "ABC", guid_));
}

TEST_F(AccountRecords, RemovalTakesOnlyThePayloadsEntryAndWritesNothingWithoutOne) {
  auto made = profile();
  ASSERT_TRUE(QBProfileUserAccounts::addAccountInfo(*made, Value("a"), "A", kMail));
  ASSERT_TRUE(QBProfileUserAccounts::addAccountInfo(*made, Value("b"), "B", kMail));
  // The entry was added as "A" and is removed as "a", so removal ignores case too. B shares the
  // same array and must survive.
  EXPECT_TRUE(QBProfileUserAccounts::removeAccountInfo(*made, nullptr, "a", kMail));
  EXPECT_EQ(Utilities::readUserAccountPayloadData("A", kMail, guid_), std::nullopt);
  EXPECT_EQ(Utilities::readUserAccountPayloadData("B", kMail, guid_), Value("b"));
  // The profile's record is left as it was.
  EXPECT_EQ(made->userDataForKey("ProfileAccounts")->asDictionary()->getArray(kMail)->size(), 2u);

  // Both time and size are compared, since a rewrite within the resolution of the file clock could
  // leave the time unchanged.
  const auto before = fs::last_write_time(file());
  const auto sizeBefore = fs::file_size(file());
  // Having nothing to remove counts as success, whether the payload or the whole account type is
  // unknown.
  EXPECT_TRUE(QBProfileUserAccounts::removeAccountInfo(*made, nullptr, "none", kMail));
  EXPECT_TRUE(Utilities::removeUserAccountPayloadData("A", "no.such.type", guid_));
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(fs::file_size(file()), sizeBefore);
}

// A plug-in that updates a profile finds the account it made for the payload under the new
// revision (the user's file is keyed by payload, not by profile), and its removal takes it away.
TEST_F(AccountRecords, AnAccountOutlivesAnUpdateOfItsProfileAndGoesWithItsPayload) {
  auto first = profile();
  ASSERT_TRUE(QBProfileUserAccounts::addAccountInfo(*first, Value("account-7"), "M-1", kMail));

  // Only the profile's UUID differs from the first one. The identifier and the inner payload UUID
  // "M-1" stay the same, and the latter is what the file entry is found by.
  Dictionary revision{{"PayloadUUID", "0D1E2F3A-4B5C-4D6E-8F7A-9B0C1D2E3F4A"},
                      {"PayloadIdentifier", "com.example.accounts"},
                      {"PayloadType", "Configuration"},
                      {"PayloadContent", Array{Dictionary{{"PayloadType", std::string(kMail)},
                                                          {"PayloadUUID", "M-1"}}}}};
  auto second = QBProfile::initWithConfigurationProfileDictionary(&revision);
  ASSERT_NE(second, nullptr);
  second->setAssignedUserGUID(guid_);
  // The second profile has had no account added to it, so this value can only have come from the
  // user's file.
  EXPECT_EQ(QBProfileUserAccounts::getAccountInfoForAccountType(*second, kMail, "M-1"),
            Value("account-7"));

  EXPECT_TRUE(QBProfileUserAccounts::removeAccountInfo(*second, nullptr, "M-1", kMail));
  // The second profile has no record of its own to fall back on, so removing the file entry leaves
  // nothing to find.
  EXPECT_EQ(QBProfileUserAccounts::getAccountInfoForAccountType(*second, kMail, "M-1"),
            std::nullopt);
  EXPECT_FALSE(QBProfileUserAccounts::accountExistsInUserHome(kMail, "M-1", guid_));
}

// Neither GUID leads to a home folder, so there is no path to work with. Reads give nothing, a
// write returns false and leaves the error unset, and a removal succeeds because no entry can
// exist.
TEST_F(AccountRecords, TheDeviceAndUnknownUsersHaveNoFile) {
  for (std::string_view guid : {std::string_view(kQBComputerLevel), std::string_view("NOBODY")}) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(Utilities::pathToUserAccountsFile(guid), std::nullopt);
    EXPECT_EQ(Utilities::readUserAccountArrayData(kMail, guid), std::nullopt);
    std::optional<JXError> error;
    EXPECT_FALSE(Utilities::writeUserAccountArrayData(Array{}, kMail, guid, &error));
    EXPECT_FALSE(error);  // nothing was attempted
    EXPECT_TRUE(Utilities::removeUserAccountPayloadData("A", kMail, guid));
  }
  // A null value is refused even for a user who does have a file.
  EXPECT_FALSE(Utilities::addUserAccountData(nullptr, "A", kMail, guid_));
}

TEST_F(AccountRecords, NeverWritesThroughALinkNorReplacesAFileItCannotRead) {
  // A link planted where the folder goes: the write fails and the target is untouched.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(home() / ".local");
  fs::create_directory_symlink(elsewhere, home() / ".local/share");
  std::optional<JXError> error;
  EXPECT_FALSE(Utilities::writeUserAccountArrayData(Array{Value("x")}, kMail, guid_, &error));
  // Unlike the case of a user without a file, here a write was attempted and failed, so the caller
  // receives an error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), qb::kHXOSStatusErrorDomain);
  EXPECT_EQ(error->code(), -36);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The file itself a link: reading gives nothing and writing fails, the target unchanged.
  fs::remove(home() / ".local/share");
  fs::create_directories(file().parent_path());
  qb::testing::writeFile(elsewhere / "target", "untouched");
  fs::create_symlink(elsewhere / "target", file());
  EXPECT_EQ(Utilities::readUserAccountArrayData(kMail, guid_), std::nullopt);
  EXPECT_FALSE(Utilities::writeUserAccountArrayData(Array{Value("x")}, kMail, guid_));
  fs::remove(file());
  // A file that does not decode is kept rather than replaced.
  qb::testing::writeFile(file(), "not a property list");
  // Writing has to read the existing dictionary first in order to keep its other entries. If that
  // fails, the write is refused, because replacing the file would lose whatever it held.
  EXPECT_FALSE(Utilities::writeUserAccountArrayData(Array{Value("x")}, kMail, guid_));
  EXPECT_EQ(qb::testing::readFile(elsewhere / "target"), qb::testing::bytesOf("untouched"));
  EXPECT_EQ(qb::testing::readFile(file()), qb::testing::bytesOf("not a property list"));
}

TEST_F(AccountRecords, AHomeThatLeavesItsFolderHasNoFile) {
  auto odd = FakeUserDirectory::makeUser("odd", 4343);
  // Resolved step by step, the two parent steps cancel "jo" and "home" and leave "/etc". The user
  // is known to the directory, so it is the path that causes the refusal here and not the GUID.
  odd.homeDirectory = "/home/jo/../../etc";
  const std::string guid = odd.generatedUID;
  directory_.addUser(std::move(odd));
  EXPECT_EQ(Utilities::pathToUserAccountsFile(guid), std::nullopt);
  EXPECT_FALSE(Utilities::writeUserAccountArrayData(Array{}, kMail, guid));
}

}  // namespace
