/*
 * Tests looking up users and groups and storing extra attributes for them. The fixture writes
 * passwd and group files under a temporary root; the directory reads accounts from there and
 * merges in what the attribute store keeps in one file per uid. Most cases write an attribute
 * through the directory and then look the user up again, so they see what was stored, not the
 * record in hand. A lookup has two layers: the outer one holds an error if it failed, the inner
 * one is empty if nobody matched. The last part puts the same questions to a fake directory.
 */
#include "platform/directory/UserDirectory.h"

#include "platform/base/ScopedOverride.h"
#include "platform/directory/AttributeStore.h"
#include "platform/directory/NssUserDirectory.h"
#include "support/ChildProcess.h"
#include "support/FakeUserDirectory.h"
#include "support/TempRoot.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using qb::platform::DirectoryScope;
using qb::platform::UserRecord;
namespace p = qb::platform;

// The last twelve digits carry the kind and the id: 0001 for a user or 0002 for a group, then the
// id as eight hex digits. So uid 501, which is 0x1F5, ends in 0001000001F5, and gid 80, which is
// 0x50, ends in 000200000050.
TEST(DerivedGUID, IsTheIdInAFixedFrameAndReadsBackInAnyCase) {
  EXPECT_EQ(p::derivedUserGUID(0), "51B0D3A4-7C19-8E6F-A2D5-000100000000");
  EXPECT_EQ(p::derivedUserGUID(501), "51B0D3A4-7C19-8E6F-A2D5-0001000001F5");
  EXPECT_EQ(p::derivedGroupGUID(80), "51B0D3A4-7C19-8E6F-A2D5-000200000050");
  EXPECT_EQ(p::uidFromDerivedGUID("51b0d3a4-7c19-8e6f-a2d5-0001000001f5"), 501u);
  EXPECT_EQ(p::uidFromDerivedGUID(p::derivedUserGUID(4294967294u)), 4294967294u);
  EXPECT_EQ(p::gidFromDerivedGUID(p::derivedGroupGUID(80)), 80u);
  // Reading back demands the whole frame, the user kind and exactly eight hex digits. The entries
  // break one of these each: the kind, a digit too few, a digit too many, a dash among the digits,
  // a different first digit, and no text at all.
  for (std::string_view other :
       {"51B0D3A4-7C19-8E6F-A2D5-000200000050",  // a group's GUID is no user's
        "51B0D3A4-7C19-8E6F-A2D5-0001000001F",   // short
        "51B0D3A4-7C19-8E6F-A2D5-0001000001F5A", "51B0D3A4-7C19-8E6F-A2D5-00010000-1F5",
        "11B0D3A4-7C19-8E6F-A2D5-0001000001F5", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(p::uidFromDerivedGUID(other), std::nullopt);
  }
}

// A machine of its own under a temporary root: account files and the attribute store.
class MachineDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    qb::testing::writeFile(root_ / "etc/passwd",
                           "alice:x:1001:20:Alice Liddell,,,:/home/alice:/bin/bash\n"
                           "bob:x:1002:20::/home/bob:/bin/sh\n"
                           "guest:x:201:201:Guest:/home/guest:/bin/sh\n");
    qb::testing::writeFile(root_ / "etc/group", "staff:x:20:\nadmin:x:80:bob\nguest:x:201:\n");
  }

  // Looks the user up afresh in the local scope. A failed lookup or a missing user marks the test
  // as failed and yields an empty record, so the caller goes on without dereferencing nothing;
  // ASSERT_TRUE cannot be used in a function that returns a value.
  UserRecord user(std::string_view name) {
    auto found = directory_.userNamed(name, DirectoryScope::Local);
    EXPECT_TRUE(found.has_value() && found->has_value()) << name;
    return found.has_value() && found->has_value() ? **found : UserRecord();
  }
  // The store names its files by uid, not by user name, so guest's file is users/201.plist.
  std::string storedFile(uid_t uid) {
    return p::attributeStoreFolder() + "/users/" + std::to_string(uid) + ".plist";
  }

  // Declared before the directory, so the temporary root is in place when the directory is built
  // and is still there when it is destroyed.
  qb::testing::TempRoot root_;
  p::NssUserDirectory directory_;
};

TEST_F(MachineDirectory, LocalAccountsComeFromTheRootsFilesWithDerivedGUIDs) {
  const UserRecord alice = user("alice");
  EXPECT_EQ(alice.uid, 1001u);
  EXPECT_EQ(alice.primaryGroup, 20u);
  // Only the part of the comment field before the first comma is the real name: "Alice Liddell,,,"
  // gives "Alice Liddell".
  EXPECT_EQ(alice.realName, "Alice Liddell");
  EXPECT_EQ(alice.homeDirectory, "/home/alice");
  EXPECT_EQ(alice.generatedUID, p::derivedUserGUID(1001));
  EXPECT_EQ(alice.firstString(p::kAttrGeneratedUID), p::derivedUserGUID(1001));
  EXPECT_EQ(alice.firstString(p::kAttrUniqueID), "1001");
  EXPECT_FALSE(alice.isGuest());

  auto byUid = directory_.userWithUID(1002, DirectoryScope::Local);
  ASSERT_TRUE(byUid.has_value() && byUid->has_value());
  EXPECT_EQ((*byUid)->shortName, "bob");
  // The GUID is in lower case and ends in 3ea, which is 1002, bob's uid.
  auto byGuid = directory_.userWithGeneratedUID("51b0d3a4-7c19-8e6f-a2d5-0001000003ea",
                                                DirectoryScope::Search);
  ASSERT_TRUE(byGuid.has_value() && byGuid->has_value());
  EXPECT_EQ((*byGuid)->shortName, "bob");
}

TEST_F(MachineDirectory, NoSuchUserIsAnAnswerNotAFailure) {
  // The view of "alice\0x" is seven bytes long, so the zero byte is part of the name. Were the
  // name cut at that byte, the lookup would wrongly find alice.
  for (auto lookup :
       {directory_.userNamed("carol", DirectoryScope::Local),
        directory_.userNamed("", DirectoryScope::Search),
        directory_.userNamed(std::string_view("alice\0x", 7), DirectoryScope::Local),
        directory_.userWithUID(4242, DirectoryScope::Local),
        directory_.userWithGeneratedUID(p::derivedUserGUID(4242), DirectoryScope::Local),
        directory_.userWithGeneratedUID("not-a-guid", DirectoryScope::Search)}) {
    ASSERT_TRUE(lookup.has_value()) << lookup.error().message();
    EXPECT_FALSE(lookup->has_value());
  }
}

TEST_F(MachineDirectory, TheSearchPathReachesBeyondTheLocalFiles) {
  // "root" is not in this machine's own files, but the system's account database has it.
  auto local = directory_.userNamed("root", DirectoryScope::Local);
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->has_value());
  auto search = directory_.userNamed("root", DirectoryScope::Search);
  ASSERT_TRUE(search.has_value() && search->has_value());
  EXPECT_EQ((*search)->uid, 0u);
  // Local accounts come first on the search path.
  auto alice = directory_.userNamed("alice", DirectoryScope::Search);
  ASSERT_TRUE(alice.has_value() && alice->has_value());
  // If the host has an alice of its own, the uid shows that the record from the root's files wins.
  EXPECT_EQ((*alice)->uid, 1001u);
}

TEST_F(MachineDirectory, StoredAttributesAddWhatLinuxDoesNotKeep) {
  UserRecord guest = user("guest");
  ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrGuestAccount, {qb::plist::Value(true)}));
  EXPECT_TRUE(user("guest").isGuest());
  struct stat st {};
  ASSERT_EQ(::stat(storedFile(201).c_str(), &st), 0);
  // Everyone may read the file but just its owner may write it; lookups refuse a store file that
  // its group can write.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Raw data comes back byte for byte; its content need not be a complete property list.
  const qb::plist::Data policy(std::string_view("bplist00..."));
  ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrPasswordPolicyOptions, {policy}));
  EXPECT_EQ(user("guest").values(p::kAttrPasswordPolicyOptions), p::AttributeValues{policy});
  EXPECT_TRUE(user("guest").isGuest());  // other attributes kept

  // An empty list of values removes the attribute. Removing the last one removes the file as well.
  ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrGuestAccount, {}));
  ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrPasswordPolicyOptions, {}));
  EXPECT_FALSE(user("guest").isGuest());
  EXPECT_NE(::access(storedFile(201).c_str(), F_OK), 0);  // nothing left, no file
}

TEST_F(MachineDirectory, AStoredGUIDReplacesTheDerivedOne) {
  const UserRecord alice = user("alice");
  const std::string guid = "0B7E2C1A-9F4D-4E55-8A3B-6C2D1E0F9A87";
  ASSERT_TRUE(directory_.setUserAttribute(alice, p::kAttrGeneratedUID, {qb::plist::Value(guid)}));
  EXPECT_EQ(user("alice").generatedUID, guid);

  auto byStored = directory_.userWithGeneratedUID("0b7e2c1a-9f4d-4e55-8a3b-6c2d1e0f9a87",
                                                  DirectoryScope::Local);
  ASSERT_TRUE(byStored.has_value() && byStored->has_value());
  EXPECT_EQ((*byStored)->shortName, "alice");
  // The old GUID still decodes to uid 1001, but alice now has another one. A lookup therefore has
  // to compare the GUID the record carries now, not just decode the uid and return whoever has it.
  auto byOld = directory_.userWithGeneratedUID(p::derivedUserGUID(1001), DirectoryScope::Local);
  ASSERT_TRUE(byOld.has_value());
  EXPECT_FALSE(byOld->has_value());

  auto where = p::userWhere(directory_, p::kAttrGeneratedUID, guid, DirectoryScope::Local);
  ASSERT_TRUE(where.has_value() && where->has_value());
  EXPECT_EQ((*where)->uid, 1001u);
}

TEST_F(MachineDirectory, AccountAttributesAndMalformedGUIDsCannotBeStored) {
  const UserRecord bob = user("bob");
  // These attributes come from the account files, so the store refuses them whatever the value is;
  // otherwise a stored value could contradict the passwd line.
  for (std::string_view own : {p::kAttrRecordName, p::kAttrUniqueID, p::kAttrPrimaryGroupID,
                               p::kAttrRealName, p::kAttrHomeDirectory, p::kAttrUserShell}) {
    SCOPED_TRACE(own);
    auto result = directory_.setUserAttribute(bob, own, {qb::plist::Value("x")});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::operation_not_permitted);
  }
  // A GUID must be a single string that is not empty: a number, an empty string and a pair of
  // strings are each refused.
  for (const p::AttributeValues& bad :
       {p::AttributeValues{qb::plist::Value(1)}, p::AttributeValues{qb::plist::Value("")},
        p::AttributeValues{qb::plist::Value("a"), qb::plist::Value("b")}}) {
    auto result = directory_.setUserAttribute(bob, p::kAttrGeneratedUID, bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::invalid_argument);
  }
  // The refused writes left nothing behind, so bob still has the GUID derived from his uid.
  EXPECT_EQ(user("bob").generatedUID, p::derivedUserGUID(1002));
}

TEST_F(MachineDirectory, AStoreFileOthersCouldHaveWrittenIsAFailureNotAnAnswer) {
  UserRecord guest = user("guest");
  ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrGuestAccount, {qb::plist::Value(true)}));
  const std::string file = storedFile(201);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::errc error;
  };
  // The first two cases leave the content valid and change just the mode or the owner, so the
  // refusal comes from those. The other two keep the file as the store expects it on disk but
  // spoil the content: one is no property list, the other is a well-formed one whose value is an
  // array inside an array.
  const Case cases[] = {
      {"GroupWritable", [&] { ::chmod(file.c_str(), 0664); }, std::errc::operation_not_permitted},
      {"OtherOwner", [&] { (void)::chown(file.c_str(), 4321, 0); },
       std::errc::operation_not_permitted},
      {"NotAPropertyList", [&] { qb::testing::writeFile(file, "guestAccount=1"); },
       std::errc::bad_message},
      {"NestedValues",
       [&] {
         qb::testing::writeFile(file,
                                "<plist><dict><key>guestAccount</key><array><array/>"
                                "</array></dict></plist>");
       },
       std::errc::bad_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes a good file for each case; the round ends by unlinking the spoiled one, so no case
    // inherits the damage of the one before.
    ASSERT_TRUE(directory_.setUserAttribute(guest, p::kAttrGuestAccount, {qb::plist::Value(true)}));
    c.spoil();
    auto lookup = directory_.userNamed("guest", DirectoryScope::Local);
    // The account itself is still in passwd, yet the lookup fails as a whole. Returning guest
    // without the stored attributes would hide that the guest marker could not be read.
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error(), c.error);
    ::unlink(file.c_str());
  }
}

TEST_F(MachineDirectory, MembershipCountsThePrimaryGroupAndListedMembers) {
  struct Case {
    const char* user;
    gid_t gid;
    bool member;
  };
  // Alice belongs to group 20 through her passwd line, although the staff line lists nobody. Bob
  // belongs to 80 just because the admin line names him, as his primary group is 20.
  for (const Case& c : {Case{"alice", 20, true}, Case{"bob", 80, true}, Case{"alice", 80, false},
                        Case{"guest", 20, false}}) {
    SCOPED_TRACE(testing::Message() << c.user << " in " << c.gid);
    auto member = directory_.isMemberOfGroup(user(c.user), c.gid);
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(*member, c.member);
  }
  auto admin = directory_.groupNamed("admin", DirectoryScope::Local);
  ASSERT_TRUE(admin.has_value() && admin->has_value());
  EXPECT_EQ((*admin)->gid, 80u);
  EXPECT_EQ((*admin)->generatedUID, p::derivedGroupGUID(80));
  EXPECT_EQ((*admin)->values(p::kAttrGroupMembership), p::AttributeValues{qb::plist::Value("bob")});
}

TEST_F(MachineDirectory, LookupsByAttributeTakeOnlyExactValues) {
  struct Case {
    std::string_view attribute;
    std::string_view value;
    std::optional<uid_t> uid;
  };
  // A uid must be plain decimal digits from start to end. "1001x" and "+1001" match nobody instead
  // of being read as 1001, and that is an empty answer, not an error.
  for (const Case& c :
       {Case{p::kAttrRecordName, "bob", 1002}, Case{p::kAttrUniqueID, "1001", 1001},
        Case{p::kAttrUniqueID, "1001x", std::nullopt},
        Case{p::kAttrUniqueID, "+1001", std::nullopt}, Case{p::kAttrUniqueID, "", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    auto found = p::userWhere(directory_, c.attribute, c.value, DirectoryScope::Local);
    ASSERT_TRUE(found.has_value());
    // Turns the record into an optional uid, so that a match and a miss can be compared with the
    // expected value in one step.
    EXPECT_EQ(found->has_value() ? std::optional<uid_t>((*found)->uid) : std::nullopt, c.uid);
  }
  // An attribute that lookups do not support is an error, so the caller can tell a wrong question
  // from a value nobody has.
  auto unknown = p::userWhere(directory_, "shoeSize", "42", DirectoryScope::Local);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), std::errc::invalid_argument);
}

TEST_F(MachineDirectory, AnOrdinaryUserReadsTheStoreButCannotWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  ::chmod(root_.path().c_str(), 0755);  // a temporary folder starts private
  ASSERT_TRUE(
      directory_.setUserAttribute(user("guest"), p::kAttrGuestAccount, {qb::plist::Value(true)}));
  // The parent writes the marker as root, then a child running under the unprivileged uid reads it
  // and tries to remove it. The child reports by its returned text, where an empty one means
  // success.
  const auto failures = qb::testing::runInChild(
      [&]() -> std::string {
        p::NssUserDirectory directory;
        auto guest = directory.userNamed("guest", DirectoryScope::Local);
        if (!guest.has_value() || !guest->has_value()) return "cannot read the guest";
        if (!(*guest)->isGuest()) return "the guest marker was not seen";
        // An empty list would delete the guest marker if the write were let through.
        auto write = directory.setUserAttribute(**guest, p::kAttrGuestAccount, {});
        if (write.has_value()) return "an ordinary user changed the store";
        return {};
      },
      qb::testing::kUnprivilegedUid);
  EXPECT_EQ(failures, "");
}

// The fake and the machine's directory answer the same questions the same way.
class DirectoryContract : public MachineDirectory, public ::testing::WithParamInterface<bool> {
 protected:
  // Gives the machine's directory for false and the fake for true. The fake is made on the first
  // call and kept, so later calls in the same test see what was stored before. Its alice is local
  // and its root comes from the network source, to match the machine, where root is found just
  // through the search path.
  p::UserDirectory& subject() {
    if (!GetParam()) return directory_;
    if (!fake_) {
      fake_ = std::make_unique<qb::testing::FakeUserDirectory>();
      auto alice = qb::testing::FakeUserDirectory::makeUser("alice", 1001, 20);
      fake_->addUser(alice);
      fake_->addUser(qb::testing::FakeUserDirectory::makeUser("root", 0, 0),
                     qb::testing::FakeUserDirectory::Source::Network);
    }
    return *fake_;
  }
  std::unique_ptr<qb::testing::FakeUserDirectory> fake_;
};

TEST_P(DirectoryContract, ScopesGUIDsAndStoredAttributes) {
  p::UserDirectory& d = subject();
  auto alice = d.userNamed("alice", DirectoryScope::Local);
  ASSERT_TRUE(alice.has_value() && alice->has_value());
  EXPECT_EQ((*alice)->generatedUID, p::derivedUserGUID(1001));
  EXPECT_FALSE(d.userNamed("root", DirectoryScope::Local)->has_value());
  EXPECT_TRUE(d.userNamed("root", DirectoryScope::Search)->has_value());
  EXPECT_FALSE(d.userNamed("carol", DirectoryScope::Search)->has_value());

  ASSERT_TRUE(d.setUserAttribute(**alice, p::kAttrGuestAccount, {qb::plist::Value(true)}));
  // Reads the marker back by uid although it was stored through a record found by name, so both
  // ways must lead to the same stored attributes.
  EXPECT_TRUE((*d.userWithUID(1001, DirectoryScope::Local))->isGuest());
  EXPECT_FALSE(d.setUserAttribute(**alice, p::kAttrRecordName, {qb::plist::Value("x")}));
  auto byGuid = d.userWithGeneratedUID(p::derivedUserGUID(1001), DirectoryScope::Search);
  ASSERT_TRUE(byGuid.has_value() && byGuid->has_value());
  EXPECT_EQ((*byGuid)->shortName, "alice");
}

// Bool() runs the suite with false and true, and the generator names those runs Machine and Fake
// in the test output.
INSTANTIATE_TEST_SUITE_P(RealAndFake, DirectoryContract, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Fake" : "Machine"; });

TEST(FakeUserDirectory, FailsTheNextLookupOnRequest) {
  qb::testing::FakeUserDirectory fake;
  fake.addUser(qb::testing::FakeUserDirectory::makeUser("alice", 1001));
  // The failure is used up by one lookup: the first call returns io_error, and the same question
  // asked again finds alice.
  fake.failNextLookup(std::errc::io_error);
  auto failed = fake.userNamed("alice", DirectoryScope::Local);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::io_error);
  EXPECT_TRUE(fake.userNamed("alice", DirectoryScope::Local)->has_value());
}

}  // namespace
