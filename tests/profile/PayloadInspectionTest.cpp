/*
 * Checks the answers a profile gives by going through its payload list and user data: whether a
 * removal password matches, whether an administrator may remove it, which access bits its payload
 * types yield, which keychain references belong to a payload and which payload comes first for a
 * type. Small builders make payloads and profiles, and tables run each row on a profile of its
 * own. Most profiles come from a document, while tables with malformed payload entries set the
 * list directly. Waits and log lines are observed through a fake clock and a log capture, which
 * must exist before the call they watch.
 */
#include <gtest/gtest.h>
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log/SystemLog.h"
#include "profile/inspect/Inspection.h"
#include "support/FakeClock.h"

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;

// Payloads share the default UUID, so a test that has to tell them apart passes its own.
Dictionary payload(std::string_view type, std::string_view uuid = "P-UUID") {
  return Dictionary{{"PayloadType", std::string(type)}, {"PayloadUUID", std::string(uuid)}};
}

// Takes a Value and not a string, so that a row can store the password as a number or as data.
Dictionary removalPasswordPayload(Value password) {
  Dictionary p = payload("com.zorvane.profileRemovalPassword");
  p.set("RemovalPassword", std::move(password));
  return p;
}

// Builds the profile through the document constructor, so the payloads have to be dictionaries.
// The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<QBProfile> profileWith(Array payloads, bool removalDisallowed = false) {
  Dictionary doc{{"PayloadUUID", "0D3C7A52-1F0E-4B8A-9D7E-2B7A1C5E4F60"},
                 {"PayloadIdentifier", "com.example.inspect"},
                 {"PayloadType", "Configuration"},
                 {"PayloadRemovalDisallowed", removalDisallowed},
                 {"PayloadContent", std::move(payloads)}};
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  EXPECT_NE(profile, nullptr);
  return profile;
}

Data bytes(std::string_view text) {
  return Data(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// ---- Removal password ----

struct PasswordCase {
  const char* name;
  Array payloads;
  // No value is a null guess, which the tables keep apart from an empty one.
  std::optional<std::string> guess;
};

// Rows whose guess must match. No removal payload, a payload without the key and an empty password
// all amount to an empty password, which an empty guess opens. The NUL row gives its length, 3,
// because a plain literal would end at the NUL and leave just "a".
std::vector<PasswordCase> matchingCases() {
  return {
      {"no payload, null guess", {payload("com.example.a")}, std::nullopt},
      {"no payload, empty guess", {payload("com.example.a")}, ""},
      {"empty password, null guess", {removalPasswordPayload("")}, std::nullopt},
      {"empty password, empty guess", {removalPasswordPayload("")}, ""},
      {"payload without the key, empty guess", {payload("com.zorvane.profileRemovalPassword")}, ""},
      {"exact password", {removalPasswordPayload("s3cret")}, "s3cret"},
      {"password with a NUL byte",
       {removalPasswordPayload(std::string("a\0b", 3))},
       std::string("a\0b", 3)},
      {"first removal payload decides",
       {payload("com.example.a"), removalPasswordPayload("first"),
        removalPasswordPayload("second")},
       "first"},
  };
}

TEST(RemovalPassword, EmptyOrExactGuessesMatchWithoutAWait) {
  for (const auto& c : matchingCases()) {
    SCOPED_TRACE(c.name);
    // A new clock for each row keeps the waits of one row out of the count of the next.
    qb::testing::FakeClock clock;
    auto profile = profileWith(c.payloads);
    EXPECT_TRUE(profile->removalPasswordMatches(c.guess));
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

// Rows whose guess must fail, many of them near misses. The trailing NUL row is 7 bytes long
// against the 6 of "s3cret": a comparison that stops at a NUL would call them equal, so lengths
// have to count.
TEST(RemovalPassword, EveryMismatchCostsAtLeastOneSecond) {
  const std::vector<PasswordCase> cases = {
      {"no payload, any guess", {payload("com.example.a")}, "x"},
      {"empty password, any guess", {removalPasswordPayload("")}, "x"},
      {"null guess", {removalPasswordPayload("s3cret")}, std::nullopt},
      {"empty guess", {removalPasswordPayload("s3cret")}, ""},
      {"prefix", {removalPasswordPayload("s3cret")}, "s3cre"},
      {"longer", {removalPasswordPayload("s3cret")}, "s3cret1"},
      {"other case", {removalPasswordPayload("s3cret")}, "S3CRET"},
      {"trailing NUL", {removalPasswordPayload("s3cret")}, std::string("s3cret\0", 7)},
      {"second payload's password",
       {removalPasswordPayload("first"), removalPasswordPayload("second")},
       "second"},
      // A password stored as a number is a lock no text opens, not a missing lock.
      {"password stored as a number", {removalPasswordPayload(1234)}, "1234"},
      {"password stored as data, empty guess", {removalPasswordPayload(bytes("pw"))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::FakeClock clock;
    EXPECT_FALSE(profileWith(c.payloads)->removalPasswordMatches(c.guess));
    // Comparing with a list of one element asks for exactly one wait of exactly one second. The
    // near miss "s3cre" and a guess at a profile without a password must cost the same, so the
    // wait tells a caller nothing about how close the guess was.
    EXPECT_EQ(clock.sleeps(),
              std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(1)});
  }
}

// A profile has a removal password when the payload stores something other than empty text. The
// number 0 therefore counts, although no text can match it, while an empty string and a missing
// key do not.
TEST(RemovalPassword, HaveRemovalPasswordAndTheStoredValue) {
  struct Case {
    const char* name;
    Array payloads;
    bool have;
  } cases[] = {
      {"none", {payload("com.example.a")}, false},
      {"empty string", {removalPasswordPayload("")}, false},
      {"key missing", {payload("com.zorvane.profileRemovalPassword")}, false},
      {"text", {removalPasswordPayload("pw")}, true},
      {"number", {removalPasswordPayload(0)}, true},
      {"type compared with its case",
       {[] {
         // The capital P makes this a different type, so the password it carries is not seen.
         Dictionary p = payload("com.zorvane.ProfileRemovalPassword");
         p.set("RemovalPassword", "pw");
         return p;
       }()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = profileWith(c.payloads);
    EXPECT_EQ(profile->haveRemovalPassword(), c.have);
  }
  // With two removal payloads the stored value comes from the first, the same choice that password
  // matching makes.
  auto profile = profileWith({removalPasswordPayload("one"), removalPasswordPayload("two")});
  // Must stop the test on a null pointer, because the next line dereferences it.
  ASSERT_NE(GetProfileRemovalPassword(profile.get()), nullptr);
  EXPECT_EQ(*GetProfileRemovalPassword(profile.get()), Value("one"));
  EXPECT_EQ(GetProfileRemovalPassword(nullptr), nullptr);
}

TEST(RemovalPassword, ConstantTimeComparisonIsStillExact) {
  using qb::inspect::constantTimeEquals;
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(constantTimeEquals("\xff\x01", "\xff\x01"));
  // Reading the secret modulo its length would divide by zero for an empty secret, so the empty
  // string is tried on both sides.
  EXPECT_FALSE(constantTimeEquals("abc", ""));
  EXPECT_FALSE(constantTimeEquals("", "abc"));
  // One difference lies in the last byte and the next in the first, so a comparison that skips
  // either end fails here.
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "xbc"));
  // A guess that repeats the secret must not pass for it (the secret is read modulo its length).
  EXPECT_FALSE(constantTimeEquals("ab", "abab"));
  // With "ab" as the secret, the indexes 0 to 3 modulo 2 read a, b, a, b, which equals "abab" byte
  // for byte. Only the lengths differ, so they must be part of the result. Both argument orders
  // are tried.
  EXPECT_FALSE(constantTimeEquals("abab", "ab"));
}

// ---- Administrator removal ----

TEST(AdminRemovalDisallowed, ManagedProfilesFollowTheFlagAndThePassword) {
  // For a managed source other than enrollment the answer is true when the document's flag is set
  // and there is no non-empty removal password. A source that is absent, empty or not a string
  // means the profile is not managed, and then even a locked profile gives false.
  struct Case {
    const char* name;
    std::optional<Value> managedSource;
    bool removalDisallowed;
    std::optional<std::string> password;
    bool expected;
  } cases[] = {
      {"MDM, locked, with password", Value("MDM"), true, "pw", false},
      {"MDM, locked, no password", Value("MDM"), true, std::nullopt, true},
      {"MDM, locked, empty password", Value("MDM"), true, "", true},
      {"MDM, not locked", Value("MDM"), false, std::nullopt, false},
      {"other source, locked", Value("KY"), true, std::nullopt, true},
      {"not managed, locked", std::nullopt, true, std::nullopt, false},
      {"empty source, locked", Value(""), true, std::nullopt, false},
      {"source not a string, locked", Value(1), true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Array payloads{payload("com.example.a")};
    // No value adds no removal payload, while an empty string adds one with an empty password.
    // Both rows must give the same answer.
    if (c.password) payloads.push_back(removalPasswordPayload(*c.password));
    auto profile = profileWith(payloads, c.removalDisallowed);
    // Without a source the key stays absent, which is a different case from the row that sets it
    // to an empty string.
    if (c.managedSource) profile->setUserData(*c.managedSource, "ManagedSource");
    EXPECT_EQ(profile->adminRemovalDisallowed(), c.expected);
  }
}

TEST(AdminRemovalDisallowed, EnrollmentProfilesFollowTheirRecord) {
  // The flag is read loosely as to type: true and the text "YES" set it, and 0 clears it. An array
  // is not looked into, so one that holds true still gives false, as do a missing flag and a
  // record that is not a dictionary.
  struct Case {
    const char* name;
    Value info;
    bool expected;
  } cases[] = {
      {"unremovable", Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", true}}}},
       true},
      {"unremovable as text",
       Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", "YES"}}}}, true},
      {"removable", Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", 0}}}}, false},
      {"flag of another kind",
       Dictionary{{"CloudConfigProfile", Dictionary{{"IsMDMUnremovable", Array{true}}}}}, false},
      {"flag missing", Dictionary{{"CloudConfigProfile", Dictionary{}}}, false},
      {"record not a dictionary", Dictionary{{"CloudConfigProfile", "yes"}}, false},
      {"empty info", Dictionary{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither the document's flag nor a removal password matters for an enrollment profile.
    auto profile = profileWith({payload("com.example.a"), removalPasswordPayload("pw")}, false);
    // The two entries work together: the source selects the rule for enrollment profiles, and the
    // info below supplies the record that the rule reads.
    profile->setUserData(Value("CloudConfiguration"), "ManagedSource");
    profile->setUserData(c.info, "CloudConfiguration_Info");
    EXPECT_EQ(profile->adminRemovalDisallowed(), c.expected);
  }
}

// ---- Payload types and access bits ----

TEST(PayloadTypes, AccessBitsFollowThePayloadKinds) {
  // The expected numbers combine as bits. An 802.1X type alone gives 5, VPN beside it adds 2 and
  // makes 7, and an accounts type alone gives 33. All three kinds together give 39, which is 32 +
  // 4 + 2 + 1: the lowest bit is common to 5 and 33 and is set once, not summed.
  struct Case {
    const char* name;
    Array payloads;
    std::uint32_t bits;
  } cases[] = {
      {"Wi-Fi and VPN",
       {payload("com.zorvane.wifi.managed"), payload("com.zorvane.vpn.managed")},
       7},
      {"accounts only", {payload("com.zorvane.caldav.account")}, 33},
      {"none", {payload("com.zorvane.dock")}, 0},
      {"all three",
       {payload("com.zorvane.globalethernet.managed"), payload("com.zorvane.vpn.managed"),
        payload("com.zorvane.instantmessaging.agent")},
       39},
      {"types compared with their case", {payload("com.zorvane.VPN.managed")}, 0},
      {"type not a string", {Dictionary{{"PayloadType", 7}}}, 0},
      {"payload not a dictionary", {Value("com.zorvane.vpn.managed")}, 0},
      {"no payloads", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = QBProfile::makeEmpty();
    // Set directly on an empty profile, so that a payload with a numeric type, or one that is no
    // dictionary at all, reaches the scan and has to be passed over there.
    profile->priv_SetConfigurationItems(c.payloads);
    EXPECT_EQ(profile->accessBitFlagsForProfile(), c.bits);
  }
  auto bare = QBProfile::makeEmpty();  // no payload list at all
  // An absent list must give the same 0 as the empty list in the last row.
  EXPECT_EQ(bare->accessBitFlagsForProfile(), 0u);
}

// Tries each type name in a profile of its own, so a name that the predicates fail to recognise is
// reported by its trace and not hidden by another that matches.
TEST(PayloadTypes, EveryListedTypeCounts) {
  const char* k8021X[] = {
      "com.zorvane.wifi.managed",
      "com.zorvane.builtinwireless.managed",
      "com.zorvane.firstactiveethernet.managed",
      "com.zorvane.secondactiveethernet.managed",
      "com.zorvane.thirdactiveethernet.managed",
      "com.zorvane.firstethernet.managed",
      "com.zorvane.secondethernet.managed",
      "com.zorvane.thirdethernet.managed",
      "com.zorvane.globalethernet.managed",
  };
  const char* kAccounts[] = {
      "com.zorvane.ews.account",    "com.zorvane.carddav.account",
      "com.zorvane.mail.managed",   "com.zorvane.caldav.account",
      "com.zorvane.jabber.account", "com.zorvane.subnet.account",
      "com.zorvane.gmail.account",  "com.zorvane.instantmessaging.agent",
  };
  for (const char* type : k8021X) {
    SCOPED_TRACE(type);
    // The unrelated payload comes first, so the scan has to go on past an entry that does not
    // match.
    auto profile = profileWith({payload("com.example.a"), payload(type)});
    EXPECT_TRUE(profile->profileHas8021XPayload());
    EXPECT_FALSE(profile->profileHasAccountsPayload());
    // 5 is 4 + 1, without the 2 that VPN adds or the 32 that comes with accounts.
    EXPECT_EQ(profile->accessBitFlagsForProfile(), 5u);
  }
  for (const char* type : kAccounts) {
    SCOPED_TRACE(type);
    auto profile = profileWith({payload(type)});
    EXPECT_TRUE(profile->profileHasAccountsPayload());
    EXPECT_FALSE(profile->profileHas8021XPayload());
    EXPECT_FALSE(profile->profileHasVPNPayload());
  }
}

// One call for the access bits has to ask all three predicates, and each logs its own line. The
// two zeros show that a predicate with a negative answer logs as well, and that the VPN match does
// not cut the others short.
TEST(PayloadTypes, EachPredicateLogsItsAnswer) {
  qb::platform::LogCapture capture;
  auto profile = profileWith({payload("com.zorvane.vpn.managed")});
  profile->accessBitFlagsForProfile();
  EXPECT_TRUE(capture.contains("profileHasVPNPayload = 1"));
  EXPECT_TRUE(capture.contains("profileHas8021XPayload = 0"));
  EXPECT_TRUE(capture.contains("profileHasAccountsPayload = 0"));
}

// ---- Keychain references ----

std::shared_ptr<QBProfile> profileWithReferences(Array records) {
  // The payload here has the default UUID, while the tests look up others such as "U1". The lookup
  // thus goes by the UUID inside the records, not by the payloads the profile holds.
  auto profile = profileWith({payload("com.zorvane.security.pkcs12")});
  profile->setUserData(Value(std::move(records)), "PersistentCertificateRef");
  return profile;
}

// The string and the record with a numeric UUID stand before the match, so entries of the wrong
// kind have to be skipped and must not end the search.
TEST(CertificateReferences, FoundByPayloadUUIDIgnoringCase) {
  const Data ref1 = bytes("ref-1"), ref2 = bytes("ref-2"), key = bytes("key");
  auto profile = profileWithReferences({
      Value("not a record"),
      Dictionary{{"PayloadUUID", 42}},
      Dictionary{{"PayloadUUID", "ab12-cd34"},
                 {"Certificate", ref1},
                 {"IdentityCertificate", Array{ref1, ref2}},
                 {"IdentityPrivateKey", key}},
      // Only the first record of a payload counts.
      Dictionary{{"PayloadUUID", "AB12-CD34"}, {"Certificate", ref2}},
  });
  // A single reference comes wrapped into an array; an array comes as stored.
  EXPECT_EQ(profile->certificateReferencesFromPayload("AB12-cd34"), Array{ref1});
  EXPECT_EQ(profile->identityCertificateReferencesFromPayload("ab12-CD34"), (Array{ref1, ref2}));
  EXPECT_EQ(profile->identityPrivateKeyReferencesFromPayload("AB12-CD34"), Array{key});
  EXPECT_EQ(FindCertRefsInPayload(profile.get(), "ab12-cd34", "Certificate"), Array{ref1});

  // The UUID has to match in full: neither another last character nor a missing one is enough.
  EXPECT_FALSE(profile->certificateReferencesFromPayload("ab12-cd35"));
  EXPECT_FALSE(profile->certificateReferencesFromPayload("ab12-cd3"));
  EXPECT_FALSE(FindCertRefsInPayload(profile.get(), "ab12-cd34", "Other"));
  // An empty UUID, an empty key and a null profile each give no result, even though the profile
  // has matching records.
  EXPECT_FALSE(FindCertRefsInPayload(profile.get(), "", "Certificate"));
  EXPECT_FALSE(FindCertRefsInPayload(profile.get(), "ab12-cd34", ""));
  EXPECT_FALSE(FindCertRefsInPayload(nullptr, "ab12-cd34", "Certificate"));
}

TEST(CertificateReferences, AnEntryOfAnotherKindIsRefusedAndLogged) {
  qb::platform::LogCapture capture;
  auto profile = profileWithReferences({Dictionary{{"PayloadUUID", "U1"}, {"Certificate", "ref"}}});
  EXPECT_FALSE(profile->certificateReferencesFromPayload("U1"));
  EXPECT_TRUE(capture.contains("FindCertRefsInPayload: Unexpected object type"));
  // The message names the entry asked for. Its FindCertRefsInPayload prefix, after a call to
  // certificateReferencesFromPayload, shows that the getter goes through that shared lookup.
  EXPECT_TRUE(capture.contains("for 'Certificate'"));
}

TEST(CertificateReferences, NothingWithoutRecords) {
  auto none = profileWith({payload("com.example.a")});
  EXPECT_FALSE(none->certificateReferencesFromPayload("U1"));
  auto wrong = profileWith({payload("com.example.a")});
  // A dictionary stands where the list of records belongs. It has the UUID asked for, but it is
  // not searched as if it were a record.
  wrong->setUserData(Value(Dictionary{{"PayloadUUID", "U1"}}), "PersistentCertificateRef");
  EXPECT_FALSE(wrong->certificateReferencesFromPayload("U1"));
}

// ---- First payload of a type ----

Dictionary customPreferences(Dictionary domains) {
  // The keys of `domains` are the preference domains the payload covers. The rows leave their
  // values empty, since the lookup goes by the names.
  Dictionary p = payload("com.zorvane.Kestrin.preferences", "CUSTOM");
  p.set("PayloadContent", std::move(domains));
  return p;
}

// The search goes by position. A custom preferences payload matches when its content has the
// wanted type as a key, so whichever of it and the direct payload stands first wins. It also
// matches under its own type. An empty type finds nothing, even with a payload of empty type in
// the list.
TEST(FirstPayloadOfType, CustomPreferencesStandForTheirDomains) {
  struct Case {
    const char* name;
    Array payloads;
    const char* type;
    const char* expectedUUID;  // null: none found
  } cases[] = {
      {"custom preferences first",
       {payload("com.example.a", "A"), customPreferences({{"com.zorvane.dock", Dictionary{}}}),
        payload("com.zorvane.dock", "DOCK")},
       "com.zorvane.dock",
       "CUSTOM"},
      {"dock payload first",
       {payload("com.zorvane.dock", "DOCK"),
        customPreferences({{"com.zorvane.dock", Dictionary{}}})},
       "com.zorvane.dock",
       "DOCK"},
      {"custom preferences for another domain",
       {customPreferences({{"com.zorvane.desktop", Dictionary{}}}),
        payload("com.zorvane.dock", "DOCK")},
       "com.zorvane.dock",
       "DOCK"},
      {"custom preferences content not a dictionary",
       {[] {
          // The domain name is an element of an array here and not a key, so this payload does not
          // match and the search reaches the dock payload.
          Dictionary p = payload("com.zorvane.Kestrin.preferences", "CUSTOM");
          p.set("PayloadContent", Array{Value("com.zorvane.dock")});
          return p;
        }(),
        payload("com.zorvane.dock", "DOCK")},
       "com.zorvane.dock",
       "DOCK"},
      {"the first of two", {payload("t", "ONE"), payload("t", "TWO")}, "t", "ONE"},
      {"custom preferences asked for by type",
       {customPreferences({{"com.zorvane.dock", Dictionary{}}})},
       "com.zorvane.Kestrin.preferences",
       "CUSTOM"},
      {"none", {payload("com.example.a", "A"), Value(3)}, "com.zorvane.dock", nullptr},
      {"empty type", {payload("", "EMPTY")}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set as a store record gives them, unchecked: a document with an entry that is not a
    // dictionary would not make a profile at all.
    auto profile = profileWith({payload("com.example.a", "A")});
    profile->priv_SetConfigurationItems(c.payloads);
    const Dictionary* found = GetFirstPayloadOfType(profile.get(), c.type);
    if (c.expectedUUID == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Guards the dereference below; a wrong null ends the test instead of crashing it.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found->getString("PayloadUUID"), c.expectedUUID);
    }
  }
  EXPECT_EQ(GetFirstPayloadOfType(nullptr, "com.zorvane.dock"), nullptr);
}

}  // namespace
