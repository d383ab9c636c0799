// Entitlement matching: what an allowance grants and, above all, what it must not.
#include <gtest/gtest.h>

#include "provisioning/Verification.h"

namespace qb::provisioning {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

// A wildcard is a trailing ".*" or a lone "*". "com.example.*" covers whatever begins with
// "com.example.", even with nothing after the dot, but not "com.example" itself, and case counts.
// A requested list needs every element covered, while a single value needs one match in an allowed
// list. Kinds must agree, so 1 does not pass for true and bytes do not pass for text; only a lone
// "*" covers any kind.
TEST(MatchEntitlement, GrantsOnlyWhatTheAllowanceCovers) {
  // The two sides are not interchangeable: a star has meaning in the allowance only, so requesting
  // "*" from "com.example.*" is refused.
  struct Case {
    Value requested;
    Value allowed;
    bool granted;
  };
  // One literal and one wildcard. "b.y" is covered by the second entry, while "c" is covered by
  // neither and sinks a request that also holds "a".
  const Array list{Value("a"), Value("b.*")};
  const Case cases[] = {
      {Value("com.example.app"), Value("com.example.*"), true},
      {Value("com.example."), Value("com.example.*"), true},
      {Value("com.example"), Value("com.example.*"), false},
      {Value("com.exampleapp"), Value("com.example.*"), false},
      {Value("COM.example.app"), Value("com.example.*"), false},
      {Value("com.example.app"), Value("com.example*"), false},  // no dot: not a wildcard
      {Value("b.x"), Value(list), true},
      {Value(Array{Value("a"), Value("b.y")}), Value(list), true},
      {Value(Array{Value("a"), Value("c")}), Value(list), false},
      {Value(Array{}), Value(Array{}), true},
      {Value(Array{Value("a")}), Value(Array{}), false},
      {Value(true), Value(true), true},
      {Value(false), Value(true), false},
      {Value(1), Value(true), false},
      {Value(Array{Value(true)}), Value("*"), true},
      {Value(false), Value("*"), true},
      {Value("*"), Value("com.example.*"), false},
      {Value(Dictionary{{"k", Value(1)}}), Value(Dictionary{{"k", Value(1)}}), true},
      {Value(Dictionary{{"k", Value(2)}}), Value(Dictionary{{"k", Value(1)}}), false},
      // A wildcard inside an array element of the request grants nothing by itself.
      {Value(Array{Value("*")}), Value(Array{Value("a")}), false},
      {Value(Data(std::string_view("x"))), Value("x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << plist::kindName(c.requested.kind()) << " vs "
                                      << plist::kindName(c.allowed.kind()));
    EXPECT_EQ(matchEntitlement(c.requested, c.allowed), c.granted);
  }
}

// Wraps the profile under the key that the verification looks in. ProvisionsAllDevices is written
// only when asked for, so by default the key is absent and not false.
Dictionary candidate(const char* name, const std::vector<std::uint8_t>& developer,
                     Dictionary entitlements, bool allDevices = false) {
  Dictionary profile{{"Name", Value(name)},
                     {"DeveloperCertificates", Array{Value(Data(developer))}},
                     {"Entitlements", Value(std::move(entitlements))}};
  if (allDevices) profile.set("ProvisionsAllDevices", true);
  return Dictionary{{"QBInstalledProvisioningProfilesDictionaryKey", Value(std::move(profile))}};
}

// The chain holds a single certificate, which has to appear among a candidate's developer
// certificates for that candidate to count.
Dictionary options(Dictionary requested, const std::vector<std::uint8_t>& signing) {
  return Dictionary{{"QBInstalledProvisioningProfilesEntitlementsKey", Value(std::move(requested))},
                    {"QBInstalledProvisioningProfilesCertChainKey", Array{Value(Data(signing))}}};
}

// Arbitrary bytes are enough, because certificates are matched here without being parsed.
const std::vector<std::uint8_t> kSigner{1, 2, 3};
const std::vector<std::uint8_t> kOther{4, 5, 6};

// No error and an error without the list both come back empty. Names keep the order of the list,
// and each entry has to be text because it is dereferenced unchecked.
std::vector<std::string> unsatisfied(const std::optional<JXError>& error) {
  std::vector<std::string> names;
  const Value* list = error ? error->userInfo().find("unsatisfiedEntitlements") : nullptr;
  if (list != nullptr) {
    for (const Value& name : *list->asArray()) names.push_back(*name.asString());
  }
  return names;
}

// The first candidate lacks b and c, the second only c. The third would grant everything but does
// not name the signing certificate, so it neither satisfies the request nor counts as the closest
// miss, and the report is just c.
TEST(VerifyProvisioningProfiles, TheCandidateWithTheFewestMissesIsReported) {
  const Dictionary requested{{"a", Value(true)}, {"b", Value(true)}, {"c", Value(true)}};
  const std::vector<Dictionary> candidates{
      candidate("misses two", kSigner, Dictionary{{"a", Value(true)}}),
      candidate("misses one", kSigner, Dictionary{{"a", Value(true)}, {"b", Value(true)}}),
      candidate("other signer, grants all", kOther, requested)};
  std::optional<JXError> error;
  EXPECT_FALSE(VerifyProvisioningProfiles(candidates, options(requested, kSigner), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "ProvisioningProfiles");
  EXPECT_EQ(unsatisfied(error), std::vector<std::string>{"c"});
}

// The profile grants both a and b, yet both are reported: entitlements count for nothing when the
// certificate does not match.
TEST(VerifyProvisioningProfiles, ARefusalWithoutTheSigningCertificateListsEverything) {
  const Dictionary requested{{"a", Value(true)}, {"b", Value(true)}};
  std::optional<JXError> error;
  EXPECT_FALSE(VerifyProvisioningProfiles({candidate("p", kOther, requested)},
                                          options(requested, kSigner), &error));
  EXPECT_EQ(unsatisfied(error), (std::vector<std::string>{"a", "b"}));
}

// Nothing is requested and both candidates name the signer, so either would do. The universal one
// comes first in the list, and verifiedUsingUPP is still false, which shows that the other was
// chosen.
TEST(VerifyProvisioningProfiles, DeviceProfilesAreTriedBeforeProfilesForAllDevices) {
  const std::vector<Dictionary> candidates{candidate("universal", kSigner, {}, true),
                                           candidate("listed", kSigner, {})};
  std::optional<JXError> error;
  auto result = VerifyProvisioningProfiles(candidates, options({}, kSigner), &error);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("verifiedUsingUPP"), Value(false));
  EXPECT_FALSE(error);
}

TEST(VerifyProvisioningProfiles, NoCandidatesOrNoChainRefuseWithTheirReason) {
  std::optional<JXError> error;
  EXPECT_FALSE(VerifyProvisioningProfiles({}, options({}, kSigner), &error));
  EXPECT_EQ(error->localizedDescription(), "No eligible provisioning profiles found");
  // Needed because a filled slot is left alone: without the reset, the next refusal would still
  // show the first text.
  error.reset();
  EXPECT_FALSE(VerifyProvisioningProfiles({candidate("p", kSigner, {})}, Dictionary{}, &error));
  EXPECT_EQ(error->localizedDescription(), "No certificate chain provided");
  // An error already in the slot stays.
  EXPECT_FALSE(VerifyProvisioningProfiles({}, options({}, kSigner), &error));
  EXPECT_EQ(error->localizedDescription(), "No certificate chain provided");
}

}  // namespace
}  // namespace qb::provisioning
