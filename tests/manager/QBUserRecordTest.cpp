// User records: made from their parts or looked up in the directory, with the account's own
// attributes, the stored ones, the GUID and the guest marker.
#include <quorbis/manager/QBUserRecord.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/base/ScopedOverride.h"
#include "platform/directory/UserDirectory.h"
#include "support/FakeUserDirectory.h"

namespace {

using qb::plist::Value;
using qb::testing::FakeUserDirectory;

// A record made from name and uid alone still answers attribute queries: the uid comes back as the
// text "501" and the GUID is the one the directory derives for that uid. An unknown attribute
// gives an empty list and not an error.
TEST(QBUserRecord, AMadeRecordCarriesItsNameUidAndTheDirectorysGuidRule) {
  const QBUserRecord plain("alice", 501);
  EXPECT_EQ(plain.shortName(), "alice");
  EXPECT_EQ(plain.uid(), 501u);
  EXPECT_EQ(plain.firstStringValue("recordName"), "alice");
  EXPECT_EQ(plain.firstStringValue("uniqueID"), "501");
  EXPECT_EQ(plain.generatedUID(), qb::platform::derivedUserGUID(501));
  EXPECT_FALSE(plain.isGuestUser());
  EXPECT_TRUE(plain.valuesForAttribute("nothing").empty());

  // The name and uid given win over attribute entries that claim otherwise.
  const QBUserRecord claimed("bob", 502,
                             {{"recordName", {Value("root")}},
                              {"uniqueID", {Value("0")}},
                              {"generatedUID", {Value("STORED-GUID")}},
                              {"guestAccount", {Value("yes")}}});
  EXPECT_EQ(claimed.firstStringValue("recordName"), "bob");
  EXPECT_EQ(claimed.firstStringValue("uniqueID"), "502");
  // Unlike the name and uid, these two are taken from the attributes given. The marker here is the
  // text "yes" and elsewhere the boolean true, so both kinds of value count.
  EXPECT_EQ(claimed.generatedUID(), "STORED-GUID");
  EXPECT_TRUE(claimed.isGuestUser());
  // An attribute that is present without values marks nothing.
  EXPECT_FALSE(QBUserRecord("c", 503, {{"guestAccount", {}}}).isGuestUser());
}

class QBUserRecordLookup : public ::testing::Test {
 protected:
  QBUserRecordLookup() {
    auto alice = FakeUserDirectory::makeUser("alice", 501);
    alice.realName = "Alice Example";
    alice.generatedUID = "A11CE-GUID";
    alice.stored = {{"generatedUID", {Value("A11CE-GUID")}}, {"guestAccount", {Value(true)}}};
    directory_.addUser(alice);
    directory_.addUser(FakeUserDirectory::makeUser("net", 7001),
                       FakeUserDirectory::Source::Network);
    // Registered under the uid the test runs with, so looking up the current user works whatever
    // account starts the tests.
    directory_.addUser(FakeUserDirectory::makeUser("me", ::getuid()));
  }
  FakeUserDirectory directory_;
  // Declared after the directory, so it is destroyed first and the override never points at a
  // directory that is gone.
  qb::platform::ScopedOverride<qb::platform::UserDirectory> scoped_{directory_};
};

TEST_F(QBUserRecordLookup, FindsByUidNameGuidAndTheCallerAlongTheSearchPath) {
  const auto byUid = QBUserRecord::recordWithUID(501);
  ASSERT_TRUE(byUid);
  EXPECT_EQ(byUid->shortName(), "alice");
  EXPECT_EQ(byUid->generatedUID(), "A11CE-GUID");
  EXPECT_TRUE(byUid->isGuestUser());
  EXPECT_EQ(byUid->firstStringValue("realName"), "Alice Example");
  EXPECT_EQ(byUid->firstStringValue("homeDirectory"), "/Users/alice");
  EXPECT_EQ(byUid->firstStringValue("primaryGroupID"), "20");

  // Whole records are compared, so every way of looking alice up must yield the same content. The
  // GUID is given in lower case while the stored one is in upper case: the search ignores case.
  EXPECT_EQ(QBUserRecord::recordWithName("alice"), byUid);
  EXPECT_EQ(QBUserRecord::recordFromGUID("a11ce-guid"), byUid);
  ASSERT_TRUE(QBUserRecord::recordWithName("net"));  // a network account
  EXPECT_EQ(QBUserRecord::recordWithName("net")->generatedUID(),
            qb::platform::derivedUserGUID(7001));
  ASSERT_TRUE(QBUserRecord::currentUserRecord());
  EXPECT_EQ(QBUserRecord::currentUserRecord()->shortName(), "me");
}

TEST_F(QBUserRecordLookup, NoSuchUserIsAnAnswerAndAFailedLookupFillsTheSlot) {
  std::optional<JXError> slot;
  EXPECT_EQ(QBUserRecord::recordWithUID(9999, &slot), std::nullopt);
  EXPECT_EQ(QBUserRecord::recordWithName("nobody-here", &slot), std::nullopt);
  // Two unsuccessful lookups have used this slot and it is still empty. A caller can therefore
  // tell an unknown user from a directory that failed only by looking at the slot.
  EXPECT_EQ(slot, std::nullopt);

  // The failure applies to one lookup only. That is why it is set again further down, and why the
  // last lookup of the test finds alice.
  directory_.failNextLookup(std::errc::io_error);
  EXPECT_EQ(QBUserRecord::recordWithUID(501, &slot), std::nullopt);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->domain(), "HXOSStatusErrorDomain");
  EXPECT_EQ(slot->code(), EIO);
  directory_.failNextLookup(std::errc::io_error);
  EXPECT_EQ(QBUserRecord::recordFromGUID("A11CE-GUID"), std::nullopt);  // no slot: no crash
  EXPECT_TRUE(QBUserRecord::recordFromGUID("A11CE-GUID"));
}

}  // namespace
