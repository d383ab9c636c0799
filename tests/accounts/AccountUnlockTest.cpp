/*
 * Tests QB_UnlockUserAccount against a fake user directory that counts and can refuse writes. The
 * fixture installs that directory as an override, so a test adds accounts, makes the call, and
 * then looks at the error, the write count or the policy left behind. The cases cover where a
 * policy may be stored, policies with nothing to reset, accounts that are not found, failing
 * writes, and callers other than the superuser.
 */
#include <gtest/gtest.h>
#include <quorbis/accounts/AccountUnlock.h>
#include <quorbis/foundation/PlistCodec.h>

#include <optional>
#include <string>

#include "platform/base/ScopedOverride.h"
#include "platform/log/SystemLog.h"
#include "support/ChildProcess.h"
#include "support/FakeUserDirectory.h"

namespace {

namespace p = qb::platform;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
using qb::testing::FakeUserDirectory;

// The fake directory, with every write counted and the next one made to fail on request.
class WriteWatchingDirectory final : public p::UserDirectory {
 public:
  explicit WriteWatchingDirectory(FakeUserDirectory& inner) : inner_(inner) {}
  UserLookup userNamed(std::string_view name, p::DirectoryScope scope) const override {
    return inner_.userNamed(name, scope);
  }
  UserLookup userWithUID(uid_t uid, p::DirectoryScope scope) const override {
    return inner_.userWithUID(uid, scope);
  }
  UserLookup userWithGeneratedUID(std::string_view guid, p::DirectoryScope scope) const override {
    return inner_.userWithGeneratedUID(guid, scope);
  }
  GroupLookup groupNamed(std::string_view name, p::DirectoryScope scope) const override {
    return inner_.groupNamed(name, scope);
  }
  GroupLookup groupWithGID(gid_t gid, p::DirectoryScope scope) const override {
    return inner_.groupWithGID(gid, scope);
  }
  qb::Expected<bool, std::error_code> isMemberOfGroup(const p::UserRecord& user,
                                                      gid_t gid) const override {
    return inner_.isMemberOfGroup(user, gid);
  }
  qb::Expected<void, std::error_code> setUserAttribute(const p::UserRecord& user,
                                                       std::string_view attribute,
                                                       p::AttributeValues values) override {
    // Counted before the failure check, so a refused attempt is a write too; a count of 0
    // therefore means that no write was even tried.
    ++writes;
    if (failWrite) return qb::Unexpected(std::make_error_code(*failWrite));
    return inner_.setUserAttribute(user, attribute, std::move(values));
  }

  int writes = 0;
  // Stays in force until it is reset: while it holds a value, each write fails with it.
  std::optional<std::errc> failWrite;

 private:
  FakeUserDirectory& inner_;
};

// Wraps the encoded bytes in a Data value, the form that storedPolicy reads back.
Value binaryValue(const Value& value) {
  auto bytes = qb::plist::writeBinary(value);
  EXPECT_TRUE(bytes);
  return Value(Data(std::move(*bytes)));
}

Value binaryPolicy(const Dictionary& policy) { return binaryValue(Value(policy)); }

// Stored as a string value rather than data, so the unlock has to cope with both kinds.
Value xmlTextPolicy(const Dictionary& policy) {
  auto bytes = qb::plist::writeXml(Value(policy));
  EXPECT_TRUE(bytes);
  return Value(std::string(bytes->begin(), bytes->end()));
}

// Gives none unless the local user has exactly one data value in the policy options and it parses
// to a dictionary. A policy still held as XML text, or under the other attribute, therefore reads
// as none, and a test comparing with it fails.
std::optional<Dictionary> storedPolicy(const FakeUserDirectory& directory, std::string_view name) {
  auto user = directory.userNamed(name, p::DirectoryScope::Local);
  if (!user || !*user) return std::nullopt;
  auto values = (*user)->values(p::kAttrPasswordPolicyOptions);
  if (values.size() != 1 || !values[0].isData()) return std::nullopt;
  auto parsed = qb::plist::read(values[0].asData()->bytes());
  if (!parsed || !parsed->asDictionary()) return std::nullopt;
  return *parsed->asDictionary();
}

// Member order matters: each member refers to the one before it, and destruction runs in reverse,
// so the override ends before the directories it leads to are gone.
class AccountUnlockTest : public ::testing::Test {
 protected:
  void addUser(std::string name, uid_t uid, std::string_view attribute = {},
               std::optional<Value> policy = std::nullopt,
               FakeUserDirectory::Source source = FakeUserDirectory::Source::Local) {
    auto user = FakeUserDirectory::makeUser(std::move(name), uid);
    // Without a policy the attribute name is ignored and the account has no policy value from
    // here.
    if (policy) user.stored[std::string(attribute)] = {*policy};
    fake_.addUser(std::move(user), source);
  }

  FakeUserDirectory fake_;
  WriteWatchingDirectory directory_{fake_};
  p::ScopedOverride<p::UserDirectory> scoped_{directory_};
};

const Dictionary kLocked{{"failedLoginCount", Value(5)},
                         {"failedLoginTimestamp", Value(1700000000)},
                         {"maxMinutesUntilChangePassword", Value(90)},
                         {"isDisabled", Value(false)}};
// Differs from kLocked in the two failed-login entries alone; the other two show that the unlock
// leaves unrelated settings as they were.
const Dictionary kUnlocked{{"failedLoginCount", Value(0)},
                           {"failedLoginTimestamp", Value(0)},
                           {"maxMinutesUntilChangePassword", Value(90)},
                           {"isDisabled", Value(false)}};

// Each case starts from the same locked policy and expects the same result, so what varies is just
// the attribute and the encoding.
TEST_F(AccountUnlockTest, ResetsTheCountersWhereverThePolicyWasRead) {
  struct Case {
    const char* what;
    std::string_view attribute;
    Value policy;
  };
  const Case cases[] = {
      {"binary policy options", p::kAttrPasswordPolicyOptions, binaryPolicy(kLocked)},
      {"policy options as XML text", p::kAttrPasswordPolicyOptions, xmlTextPolicy(kLocked)},
      {"only the account policy data", p::kAttrAccountPolicyData, binaryPolicy(kLocked)},
  };
  uid_t uid = 501;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "user" + std::to_string(uid);
    // Every case gets an account of its own, user501 to user503, so that no case sees a policy
    // that an earlier one reset.
    addUser(name, uid++, c.attribute, c.policy);
    std::optional<JXError> error;
    EXPECT_TRUE(QB_UnlockUserAccount(name, &error));
    EXPECT_FALSE(error);
    // Whichever attribute held it, the reset policy lands in the policy options, other keys
    // untouched.
    EXPECT_EQ(storedPolicy(fake_, name), kUnlocked);
  }
}

// Having nothing to reset counts as success, and that includes policies that cannot be read as a
// dictionary at all.
TEST_F(AccountUnlockTest, NothingToUnlockSucceedsWithoutWriting) {
  struct Case {
    const char* what;
    std::optional<Value> policy;
  };
  const Case cases[] = {
      {"no policy at all", std::nullopt},
      {"a policy without the counters", binaryPolicy(Dictionary{{"isDisabled", Value(false)}})},
      {"a policy that is not a property list", Value(Data(std::string_view("not a plist")))},
      {"a policy that is not a dictionary", binaryValue(Value(qb::plist::Array{Value(1)}))},
      {"a policy value of another kind", Value(42)},
  };
  uid_t uid = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "user" + std::to_string(uid);
    addUser(name, uid++, p::kAttrPasswordPolicyOptions, c.policy);
    // Called without an error slot, which is optional.
    EXPECT_TRUE(QB_UnlockUserAccount(name));
  }
  // Checked once after the loop, so it covers all five cases together.
  EXPECT_EQ(directory_.writes, 0);
}

// The network account does exist and holds a locked policy, yet it must give the same error as a
// name that nobody has.
TEST_F(AccountUnlockTest, OnlyLocalAccountsAreFound) {
  addUser("netuser", 1001, p::kAttrPasswordPolicyOptions, binaryPolicy(kLocked),
          FakeUserDirectory::Source::Network);
  for (const char* name : {"netuser", "nobody-here"}) {
    SCOPED_TRACE(name);
    std::optional<JXError> error;
    EXPECT_FALSE(QB_UnlockUserAccount(name, &error));
    // ASSERT rather than EXPECT, because the lines below dereference the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "HXOSStatusErrorDomain");
    EXPECT_EQ(error->code(), -43);
    EXPECT_EQ(error->localizedDescription(), "Unable to find user");
  }
  // A directory that cannot be asked finds no one either.
  fake_.failNextLookup(std::errc::io_error);
  std::optional<JXError> error;
  EXPECT_FALSE(QB_UnlockUserAccount("netuser", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), -43);
  // Covers the two names and the failed lookup: none of them may reach a write.
  EXPECT_EQ(directory_.writes, 0);
}

// The code of the directory's failure is passed on to the caller: read_only_file_system arrives as
// EROFS.
TEST_F(AccountUnlockTest, AFailedWriteIsTheDirectorysError) {
  addUser("alice", 501, p::kAttrPasswordPolicyOptions, binaryPolicy(kLocked));
  directory_.failWrite = std::errc::read_only_file_system;
  qb::platform::LogCapture capture;
  std::optional<JXError> error;
  EXPECT_FALSE(QB_UnlockUserAccount("alice", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "HXOSStatusErrorDomain");
  EXPECT_EQ(error->code(), EROFS);
  EXPECT_TRUE(capture.contains("QB_UnlockUserAccount: success = 0"));
  // Without an error slot the answer is the same.
  EXPECT_FALSE(QB_UnlockUserAccount("alice"));
}

TEST_F(AccountUnlockTest, AnOrdinaryCallerIsRefusedWithoutAWrite) {
  addUser("alice", 501, p::kAttrPasswordPolicyOptions, binaryPolicy(kLocked));
  // Replaces the caller's identity for this test alone; the process itself keeps its real user.
  p::ScopedOverride<p::CallerIdentity> ordinary(p::CallerIdentity{501, 20});
  std::optional<JXError> error;
  EXPECT_FALSE(QB_UnlockUserAccount("alice", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "HXOSStatusErrorDomain");
  EXPECT_EQ(error->code(), -54);
  // The refusal has to come before any write, so the count stays 0 and the locked policy is
  // unchanged.
  EXPECT_EQ(directory_.writes, 0);
  EXPECT_EQ(storedPolicy(fake_, "alice"), kLocked);
}

// The same refusal for a process that really runs as another user.
TEST_F(AccountUnlockTest, OnlyTheSuperUserMayUnlock) {
  addUser("alice", 501, p::kAttrPasswordPolicyOptions, binaryPolicy(kLocked));
  // The checks inside the child report through the returned text: an empty string means that all
  // of them held, and otherwise it names the first one that did not. The comparison below then
  // shows that text when it fails.
  const std::string outcome = qb::testing::runInChild(
      [] {
        qb::platform::LogCapture capture;
        std::optional<JXError> error;
        if (QB_UnlockUserAccount("alice", &error)) return std::string("unlocked");
        if (!error || error->domain() != "HXOSStatusErrorDomain" || error->code() != -54) {
          return std::string("wrong error");
        }
        // This refusal carries the domain and code alone, with no further details attached.
        if (!error->userInfo().empty()) return std::string("user info given");
        if (!capture.contains("QB_UnlockUserAccount must be called from root")) {
          return std::string("not logged");
        }
        return std::string();
      },
      qb::testing::kUnprivilegedUid);
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(storedPolicy(fake_, "alice"), kLocked);
}

}  // namespace
