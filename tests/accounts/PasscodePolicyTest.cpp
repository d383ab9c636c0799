/*
 * Checks how passcode rules from installed profiles and one extra payload are merged key by key
 * and sent to the policy store. The conflict tests call the merge functions directly on values and
 * dictionaries. The others use a fixture that replaces the profile listing and the store with
 * lambdas: the listing reads what a test installed, and the store records each request and returns
 * a status chosen by key. Tests therefore fill installed_, answers_ or listingError_ first, run a
 * merge, and then look at sent_ and scopes_.
 */
#include <quorbis/accounts/PasscodePolicy.h>
#include <quorbis/profile/QBProfile.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "accounts/passcode/PasscodeServices.h"
#include "platform/base/ScopedOverride.h"

namespace {

using qb::accounts::PasscodePolicyServices;
using qb::plist::Array;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;

// One request as the store received it, flattened to strings so that a whole request can be
// compared with a single equality check.
struct Sent {
  std::string key;
  std::string value;
  std::string user;
  std::string uuid;
  bool operator==(const Sent&) const = default;
};

Dictionary passcode(std::string uuid, std::initializer_list<std::pair<std::string, Value>> keys) {
  Dictionary payload;
  payload.set("PayloadType", Value(std::string(kQBPasscodePayloadType)));
  payload.set("PayloadUUID", Value(std::move(uuid)));
  payload.set("PayloadIdentifier", Value("org.example.passcode"));
  // The elements of an initializer_list are const, so the values are copied, not moved.
  for (const auto& [key, value] : keys) payload.set(key, value);
  return payload;
}

// Wraps the payloads in a complete configuration profile and has QBProfile parse it, so the merge
// works on real profile objects.
std::shared_ptr<QBProfile> profileWith(std::vector<Dictionary> payloads) {
  // Shared by every test in the process, which keeps identifiers and UUIDs distinct between
  // profiles. The first profile gets 100000000001 as its last UUID group, which has the twelve
  // digits that group needs.
  static int serial = 0;
  Dictionary document;
  document.set("PayloadType", Value("Configuration"));
  document.set("PayloadVersion", Value(1));
  document.set("PayloadIdentifier", Value("org.example.profile." + std::to_string(++serial)));
  document.set("PayloadUUID",
               Value("0F0F0F0F-0000-0000-0000-" + std::to_string(100000000000 + serial)));
  document.set("PayloadDisplayName", Value("Passcode"));
  Array content;
  for (auto& payload : payloads) content.emplace_back(std::move(payload));
  document.set("PayloadContent", Value(std::move(content)));
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&document);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_NE(profile, nullptr);
  return profile;
}

// Lists the given profiles for every scope and keeps every request.
class PasscodeMergeTest : public ::testing::Test {
 protected:
  PasscodeMergeTest()
      : override_(PasscodePolicyServices{
            [this](std::string_view scope,
                   std::optional<JXError>* error) -> std::optional<QBProfileSet> {
              // Recorded before any early return, so failed and empty listings are counted too.
              scopes_.emplace_back(scope);
              if (listingError_) {
                *error = listingError_;
                return std::nullopt;
              }
              // Nothing installed is reported as nullopt with the error left alone; only the
              // branch above sets an error, and that is how the two cases differ for the caller.
              if (installed_.empty()) return std::nullopt;
              return installed_;
            },
            [this](std::string_view key, std::optional<std::string_view> value,
                   std::optional<std::string_view> user, std::string_view uuid) {
              // An absent value is recorded as an empty string, which the tests read as a removal,
              // and an absent user as "(none)". An absent value and an empty one look the same
              // here.
              sent_.push_back({std::string(key), std::string(value.value_or("")),
                               std::string(user.value_or("(none)")), std::string(uuid)});
              auto answer = answers_.find(std::string(key));
              // Keys without an entry in answers_ succeed with 0, so a test lists only the
              // failures it wants.
              return answer == answers_.end() ? 0 : answer->second;
            }}) {}

  // Each call adds one separate profile, and profiles are listed in the order of the calls.
  void install(std::vector<Dictionary> payloads) { installed_.push_back(profileWith(payloads)); }

  // key -> value of every request, in order.
  std::vector<std::pair<std::string, std::string>> sentValues() const {
    std::vector<std::pair<std::string, std::string>> values;
    for (const Sent& sent : sent_) values.emplace_back(sent.key, sent.value);
    return values;
  }

  QBProfileSet installed_;
  std::vector<Sent> sent_;
  std::vector<std::string> scopes_;
  std::map<std::string, std::int32_t> answers_;
  std::optional<JXError> listingError_;
  // Must stay the last member. The lambdas capture this and use the members above, so those have
  // to be constructed before the override is in place and destroyed after it is gone.
  qb::platform::ScopedOverride<PasscodePolicyServices> override_;
};

TEST(PasscodeConflictTest, EveryRuleAsTabled) {
  struct Case {
    const char* key;
    Value current;
    Value incoming;
    // The value that replaces the current one; nullopt means the current value stays.
    std::optional<Value> expected;
  };
  const Case cases[] = {
      // higher wins; a new 0 never does, a 0 merged first is replaced
      {"minLength", 6, 8, Value(8)},
      {"minLength", 8, 6, std::nullopt},
      {"minLength", 0, 4, Value(4)},
      {"minLength", 4, 0, std::nullopt},
      {"minComplexChars", 1, 2, Value(2)},
      {"minutesUntilFailedLoginReset", 5, 15, Value(15)},
      // lower wins; a 0 merged first stays
      {"maxFailedAttempts", 10, 5, Value(5)},
      {"maxFailedAttempts", 5, 10, std::nullopt},
      {"pinHistory", 0, 4, std::nullopt},
      {"maxPINAgeInDays", 90, 30, Value(30)},
      {"maxPINAgeInDays", 30, 0, std::nullopt},
      // booleans and numbers are one kind
      {"maxPINAgeInDays", 90, 30.0, Value(30.0)},
      {"minLength", true, 4, Value(4)},
      // false wins for allowSimple, true for the requirements
      {"allowSimple", true, false, Value(false)},
      {"allowSimple", false, true, std::nullopt},
      {"allowSimple", 1, 0, Value(0)},
      {"requireAlphanumeric", false, true, Value(true)},
      {"requireAlphanumeric", true, false, std::nullopt},
      {"changeAtNextAuth", 0, true, Value(true)},
      // what cannot be compared keeps the current value
      {"minLength", 8, "6", std::nullopt},
      {"minLength", "6", 8, std::nullopt},
      {"minLength", Date{0}, 8, std::nullopt},
      {"someOtherKey", 1, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandlePasswordPolicyConflictKey(c.key, &c.current, c.incoming), c.expected)
        << c.key << " " << static_cast<int>(c.current.kind());
  }
  // Read as unsigned 32-bit numbers: -1 is the largest.
  const Value minusOne(-1);
  // As an unsigned 32-bit number -1 is 4294967295. The 3 is therefore lower and wins for
  // maxFailedAttempts, but loses for minLength, where the higher number wins. With no current
  // value at all, the incoming one is taken.
  EXPECT_EQ(HandlePasswordPolicyConflictKey("maxFailedAttempts", &minusOne, Value(3)), Value(3));
  EXPECT_EQ(HandlePasswordPolicyConflictKey("minLength", &minusOne, Value(3)), std::nullopt);
  EXPECT_EQ(HandlePasswordPolicyConflictKey("minLength", nullptr, Value(3)), Value(3));
}

TEST(PasscodeConflictTest, MergeSkipsPayloadKeysAndKeepsFirstSeenOfOthers) {
  Dictionary target;
  MergePolicyDictionary(nullptr, target);
  EXPECT_TRUE(target.empty());
  const Dictionary first = passcode("A", {{"minLength", 6}, {"maxInactivity", 5}});
  const Dictionary second = passcode("B", {{"minLength", 8}, {"maxInactivity", 2}});
  MergePolicyDictionary(&first, target);
  MergePolicyDictionary(&second, target);
  // Only the two policy keys arrive, none of the Payload ones. minLength rises from 6 to 8 by its
  // rule, while maxInactivity has no rule and keeps the 5 it got first.
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target.find("minLength")->asInteger()->asSigned(), 8);
  EXPECT_EQ(target.find("maxInactivity")->asInteger()->asSigned(), 5);
  EXPECT_FALSE(target.contains("PayloadUUID"));
}

TEST_F(PasscodeMergeTest, NothingInstalledAndNoPolicyKeysRemovesEveryKeyNotSkipped) {
  EXPECT_EQ(MergeAllPasscodePolicies(std::nullopt, passcode("X", {}), true), 0);
  ASSERT_EQ(sent_.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    // Requests follow the order of kQBPasscodePolicyKeys and carry the UUID of the payload passed
    // in, even though that payload names no policy key.
    EXPECT_EQ(sent_[i], (Sent{std::string(kQBPasscodePolicyKeys[i].key), "", "(none)", "X"}));
  }
  // Each key merged afresh, for the device.
  EXPECT_EQ(scopes_.size(), 9u);
  EXPECT_EQ(scopes_.front(), "_computerlevel");
}

// The winning minLength, 10 out of 6, 10 and 8, sits in the middle payload, so neither the first
// nor the last one simply wins. Order still matters for zeros: pinHistory stays 0 because the
// installed profiles are merged before the extra payload, whereas the 0 for minComplexChars, also
// merged first, gives way to 2.
TEST_F(PasscodeMergeTest, TwoAndThreePayloadsResolveByTheRulesNotByPosition) {
  install({passcode("A", {{"minLength", 6},
                          {"maxFailedAttempts", 10},
                          {"pinHistory", 0},
                          {"allowSimple", true},
                          {"maxPINAgeInDays", 90}})});
  install({passcode("B", {{"minLength", 10}, {"maxPINAgeInDays", 60}, {"minComplexChars", 0}})});
  const Dictionary extra = passcode("E", {{"minLength", 8},
                                          {"maxFailedAttempts", 5},
                                          {"pinHistory", 4},
                                          {"allowSimple", false},
                                          {"minComplexChars", 2},
                                          {"requireAlphanumeric", true}});
  MergeAllPasscodePolicies(std::nullopt, extra, true);
  EXPECT_EQ(sentValues(), (std::vector<std::pair<std::string, std::string>>{
                              {"minLength", "10"},
                              {"minComplexChars", "2"},
                              {"requireAlphanumeric", "1"},
                              {"allowSimple", "0"},
                              {"maxPINAgeInDays", "60"},
                              {"pinHistory", "0"},
                              {"minutesUntilFailedLoginReset", ""},
                              {"maxFailedAttempts", "5"},
                              {"changeAtNextAuth", ""},
                          }));
}

// Four of the nine keys send nothing. Three are switched off by the payload itself:
// requireAlphanumeric false, allowSimple true and changeAtNextAuth 0. The fourth,
// maxFailedAttempts, travels inside the lockout pair "5,15", sent under
// minutesUntilFailedLoginReset with the attempts first and the minutes second.
TEST_F(PasscodeMergeTest, PayloadThatTurnsAKeyOffSendsNothingForIt) {
  const Dictionary extra = passcode("E", {{"requireAlphanumeric", false},
                                          {"allowSimple", true},
                                          {"changeAtNextAuth", 0},
                                          {"maxFailedAttempts", 5},
                                          {"minutesUntilFailedLoginReset", 15}});
  MergeAllPasscodePolicies(std::nullopt, extra, true);
  EXPECT_EQ(sentValues(), (std::vector<std::pair<std::string, std::string>>{
                              {"minLength", ""},
                              {"minComplexChars", ""},
                              {"maxPINAgeInDays", ""},
                              {"pinHistory", ""},
                              {"minutesUntilFailedLoginReset", "5,15"},
                          }));
}

// The same switched-off booleans now come from an installed profile and the extra payload does not
// name them, so their keys are sent as removals instead of being left out. The lockout has
// attempts but no minutes, so no pair is formed and maxFailedAttempts goes out alone as "5".
TEST_F(PasscodeMergeTest, StoreTransformsOfTheBooleansAndTheLockout) {
  install({passcode(
      "A", {{"allowSimple", true}, {"requireAlphanumeric", false}, {"maxFailedAttempts", 5}})});
  const Dictionary extra = passcode("E", {{"minLength", "6"}});
  MergeAllPasscodePolicies("ABCD-GUID", extra, true);
  EXPECT_EQ(sentValues(), (std::vector<std::pair<std::string, std::string>>{
                              {"minLength", "6"},  // a string travels unchanged
                              {"minComplexChars", ""},
                              {"requireAlphanumeric", ""},  // "0" becomes removal
                              {"allowSimple", ""},          // "1" becomes removal
                              {"maxPINAgeInDays", ""},
                              {"pinHistory", ""},
                              {"minutesUntilFailedLoginReset", ""},
                              {"maxFailedAttempts", "5"},
                              {"changeAtNextAuth", ""},
                          }));
  EXPECT_EQ(sent_.front().user, "ABCD-GUID");
  EXPECT_EQ(scopes_.front(), "ABCD-GUID");
}

// A string and a number cannot be compared, so the installed 8 stays. In the test above the same
// "6" was sent because no installed value stood against it.
TEST_F(PasscodeMergeTest, AStringCannotBeatAnInstalledNumber) {
  install({passcode("A", {{"minLength", 8}})});
  const Dictionary extra = passcode("E", {{"minLength", "6"}});
  EXPECT_EQ(MergeAndSetPasscodePolicy(std::nullopt, "minLength", "E", &extra), 0);
  EXPECT_EQ(sentValues(), (std::vector<std::pair<std::string, std::string>>{{"minLength", "8"}}));
}

TEST_F(PasscodeMergeTest, AValueOfAnotherKindFailsOnlyItsKey) {
  install({passcode("A", {{"minLength", Date{0}}, {"pinHistory", 3}})});
  // A date cannot be turned into a store value: the call returns -50 and sends no request.
  EXPECT_EQ(MergeAndSetPasscodePolicy(std::nullopt, "minLength", "A", nullptr), -50);
  EXPECT_TRUE(sent_.empty());
  MergeAllPasscodePolicies(std::nullopt, passcode("A", {}), false);
  EXPECT_EQ(sent_.size(), 8u);  // every key but minLength
  // pinHistory is the sixth policy key, index 5; with the minLength request gone it moves to index
  // 4.
  EXPECT_EQ(sentValues()[4], (std::pair<std::string, std::string>{"pinHistory", "3"}));
}

TEST_F(PasscodeMergeTest, ResultIsTheStatusOfTheLastKeySet) {
  answers_ = {{"minLength", -1}, {"minutesUntilFailedLoginReset", -7}, {"maxFailedAttempts", -8}};
  // The payload turns changeAtNextAuth off, so that last key is never sent and the status comes
  // from the one before it, maxFailedAttempts with -8.
  EXPECT_EQ(
      MergeAllPasscodePolicies(std::nullopt, passcode("X", {{"changeAtNextAuth", false}}), true),
      -8);
  answers_["changeAtNextAuth"] = -9;
  // This payload does not name changeAtNextAuth, so its removal is sent last and the -9 becomes
  // the result, hiding the three earlier failures.
  EXPECT_EQ(MergeAllPasscodePolicies(std::nullopt, passcode("X", {}), true), -9);
  // Failures of the first keys are logged only.
  answers_ = {{"minLength", -1}};
  EXPECT_EQ(MergeAllPasscodePolicies(std::nullopt, passcode("X", {}), true), 0);
}

TEST_F(PasscodeMergeTest, SetupAssistantPayloadGoesUnderItsFixedIdentifier) {
  install({passcode("A", {{"minLength", 6}})});
  ProcessUserPasscodePolicies(passcode("whatever", {{"minLength", 9}}));
  ASSERT_FALSE(sent_.empty());
  // Pins the length of the constant, so an edit that pads or trims it fails here.
  EXPECT_EQ(kQBSetupAssistantPasscodePayloadUUID.size(), 34u);
  // The UUID "whatever" from the payload must not reach the store in any request.
  for (const Sent& sent : sent_) EXPECT_EQ(sent.uuid, kQBSetupAssistantPasscodePayloadUUID);
  EXPECT_EQ(sent_.front(),
            (Sent{"minLength", "9", "(none)", std::string(kQBSetupAssistantPasscodePayloadUUID)}));
}

TEST_F(PasscodeMergeTest, APayloadGoingAwayNoLongerCounts) {
  install({passcode("A", {{"minLength", 6}})});
  install({passcode("B", {{"minLength", 10}})});
  // B is still in the listing during this call, yet its 10 is left out of the merge and the 6 from
  // A remains. The request still carries the UUID of B.
  MergeAllPasscodePoliciesWithout(std::nullopt, passcode("B", {{"minLength", 10}}));
  EXPECT_EQ(sent_.front(), (Sent{"minLength", "6", "(none)", "B"}));
  sent_.clear();
  // Takes A away and leaves only B listed. With B not counted, no value remains and the key is
  // removed. sent_ was cleared so that front() belongs to the second call.
  installed_.erase(installed_.begin());
  MergeAllPasscodePoliciesWithout(std::nullopt, passcode("B", {{"minLength", 10}}));
  EXPECT_EQ(sent_.front(), (Sent{"minLength", "", "(none)", "B"}));
}

// A listing that failed is no empty listing: nothing is removed on its word.
TEST_F(PasscodeMergeTest, AFailedListingSetsNothing) {
  listingError_ = JXError::JXErrorWithDomain("QBProfileManager", -212, "agent gone", std::nullopt);
  // The code of the listing error becomes the result, and not even the 8 from the payload itself
  // is sent.
  EXPECT_EQ(MergeAllPasscodePolicies(std::nullopt, passcode("X", {{"minLength", 8}}), true), -212);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(GetMergedPolicyDictInDatabaseForOneDomain(std::nullopt, nullptr), std::nullopt);
}

}  // namespace
