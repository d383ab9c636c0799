/*
 * Checks how identification values carried by a profile are collected, looked up and put into
 * other payloads. The fixtures build a profile with one mail payload and three identification
 * payloads, and a collector made from it answers by payload UUID. The tests then follow the
 * collector's uses in turn: reading single values, merging mapped values into a payload, and
 * validating that required keys exist on one side or the other. Several cases read the captured
 * log as well, because a refused value and a missing value both come back as nothing.
 */
#include <quorbis/profile/QBProfile.h>
#include <quorbis/settings/QBIdentificationPayloads.h>

#include <gtest/gtest.h>

#include "platform/log/SystemLog.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// The values sit one level down, under PayloadIdentification, beside the keys that describe the
// payload itself. Lookups by UUID read from that inner dictionary.
Dictionary identification(std::string uuid, Dictionary values) {
  return Dictionary{{"PayloadType", std::string(kQBIdentificationPayloadType)},
                    {"PayloadUUID", std::move(uuid)},
                    {"PayloadIdentifier", "com.example.id"},
                    {"PayloadIdentification", std::move(values)}};
}

std::shared_ptr<QBProfile> profileWith(Array payloads) {
  Dictionary doc{{"PayloadUUID", "3A1B6C2D-0E9F-4A7B-8C6D-5E4F3A2B1C0D"},
                 {"PayloadIdentifier", "com.example.identity"},
                 {"PayloadType", "Configuration"},
                 {"PayloadContent", std::move(payloads)}};
  auto profile = QBProfile::initWithConfigurationProfileDictionary(&doc);
  // A failed expectation does not stop the helper, so a null profile would still be returned to
  // the caller.
  EXPECT_NE(profile, nullptr);
  return profile;
}

std::shared_ptr<QBIdentificationPayloads> collector() {
  Dictionary mail{{"PayloadType", "com.zorvane.mail.managed"}, {"PayloadUUID", "MAIL-1"}};
  // The profile is a temporary that this statement passes as a raw pointer. It may be destroyed
  // when the statement ends, so the collector has to hold on to whatever it needs from it.
  return QBIdentificationPayloads::initWithProfile(
      profileWith({Value(mail),
                   identification("ABC-1", {{"UserName", "jo"},
                                            {"Password", "secret"},
                                            {"AuthMethod", "Password"},
                                            {"Port", 993}}),
                   identification("NONE-1", {{"Password", "stored"}, {"AuthMethod", "None"}}),
                   identification("EMPTY-1", {})})
          .get());
}

TEST(QBIdentificationPayloads, CollectsOnlyIdentificationPayloadsAndMatchesUUIDsIgnoringCase) {
  auto ids = collector();
  ASSERT_TRUE(ids->hasIDPayloads());
  // Four payloads go in and three are kept: the mail payload is left out by its type, so its UUID
  // finds nothing below even though the profile contains it.
  EXPECT_EQ(ids->identifcationPayloads()->size(), 3u);
  EXPECT_EQ(ids->keyValueForIDPayloadType("UserName", "abc-1"), "jo");
  EXPECT_FALSE(ids->copyIDPayloadDictForPayload("MAIL-1"));
  EXPECT_FALSE(ids->copyIDPayloadDictForPayload("nothing"));
}

TEST(QBIdentificationPayloads, ReadsOnlyStringsAndNoPasswordWhenTheMethodIsNone) {
  auto ids = collector();
  qb::platform::LogCapture log;
  EXPECT_EQ(ids->keyValueForIDPayloadType("Password", "ABC-1"), "secret");
  // NONE-1 does store a password, but its AuthMethod of None makes the lookup withhold it. The
  // UserName of EMPTY-1 is simply not there.
  EXPECT_EQ(ids->keyValueForIDPayloadType("Password", "NONE-1"), std::nullopt);
  EXPECT_TRUE(log.contains("asking for password when the auth method is set to None"));
  EXPECT_EQ(ids->keyValueForIDPayloadType("Port", "ABC-1"), std::nullopt);
  EXPECT_TRUE(log.contains("result is not a string"));
  EXPECT_EQ(ids->keyValueForIDPayloadType("Missing", "ABC-1"), std::nullopt);
  EXPECT_TRUE(log.contains("returning no value for 'Missing'"));
  EXPECT_EQ(ids->keyValueForIDPayloadType("UserName", "EMPTY-1"), std::nullopt);

  EXPECT_TRUE(ids->isPasswordMethodSetToNone("none-1"));
  EXPECT_FALSE(ids->isPasswordMethodSetToNone("ABC-1"));
  // A payload without any AuthMethod does not count as None.
  EXPECT_FALSE(ids->isPasswordMethodSetToNone("EMPTY-1"));

  // A payload given directly: its own identification dictionary, else itself.
  Dictionary wrapped = identification("X", {{"UserName", "kim"}});
  Dictionary bare{{"UserName", "lee"}};
  EXPECT_EQ(ids->keyValueForIDPayloadType("UserName", &wrapped), "kim");
  EXPECT_EQ(ids->keyValueForIDPayloadType("UserName", &bare), "lee");
  EXPECT_EQ(ids->keyValueForIDPayloadType("UserName", nullptr), std::nullopt);
}

TEST(QBIdentificationPayloads, MergesOnlyTheMappedPathsUpToTwoLevels) {
  auto ids = collector();
  const Dictionary payload{{"PayloadUUID", "MAIL-1"},
                           {"Account", "old"},
                           {"Untouched", "keep"},
                           {"Outer", Dictionary{{"Inner", "old"}, {"Other", 1}}},
                           {"Flat", "not a dictionary"}};
  // Each key is a path in the payload and each value names an identification key. A path is
  // followed for two levels at most, so "Outer.Inner.Deep" is logged as having 3 and writes
  // "secret" to Outer.Inner. "Flat.Inner" finds a string where a dictionary is needed and leaves
  // it alone. "Missing.Key" has no value to merge, and Port holds the number 993, which is
  // refused.
  const Dictionary mapping{{"Account", "UserName"},
                           {"Outer.Inner.Deep", "Password"},
                           {"Flat.Inner", "UserName"},
                           {"Missing.Key", "NoSuchValue"},
                           {"Port", "Port"}};
  qb::platform::LogCapture log;
  auto merged = ids->mergeIDPayload("abc-1", payload, mapping);
  ASSERT_TRUE(merged);
  Dictionary expected = payload;
  expected.set("Account", "jo");
  expected.set("Outer", Dictionary{{"Inner", "secret"}, {"Other", 1}});
  EXPECT_EQ(*merged, expected);
  EXPECT_FALSE(merged->contains("Port"));
  EXPECT_TRUE(log.contains("key level replacement count unsupported; count = 3"));
  EXPECT_TRUE(log.contains("Port mapped new key value is not a string"));
  // The count is not the number of places that differ. Three mappings find a string value
  // (Account, Outer.Inner.Deep and Flat.Inner), yet only two places in the payload change.
  EXPECT_TRUE(log.contains("changed count = 3,"));

  // A known UUID with no values returns the payload unchanged, while an unknown UUID returns
  // nothing, so callers can tell the two apart.
  EXPECT_EQ(ids->mergeIDPayload("EMPTY-1", payload, mapping), payload);
  EXPECT_EQ(ids->mergeIDPayload("nothing", payload, mapping), std::nullopt);
}

TEST(QBIdentificationPayloads, ValidatesRequiredKeysFromEitherSide) {
  auto ids = collector();
  const Dictionary payload{{"Host", "mail.example.com"}};
  struct Case {
    const char* name;
    Dictionary validation;
    bool valid;
  };
  // In each pair the first name is looked for in the identification values and the second in the
  // payload, and one hit is enough. An empty first name passes even though "Nowhere" is in
  // neither. In the last case UserName is found, but Server and Nowhere are both missing, and one
  // failing pair fails the whole.
  const Case cases[] = {
      {"FromIdentification", {{"UserName", "EmailAddress"}}, true},
      {"FromPayload", {{"Server", "Host"}}, true},
      {"EmptyIdentificationKey", {{"", "Nowhere"}}, true},
      {"NeitherSide", {{"UserName", "Host"}, {"Server", "Nowhere"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids->validateRequiredKeysInPayloadProfile(payload, "ABC-1", c.validation), c.valid);
  }
  // With no identification payload for the UUID there is nothing to validate against, and the
  // result is true even for a pair that would otherwise fail.
  EXPECT_TRUE(ids->validateRequiredKeysInPayloadProfile(payload, "nothing",
                                                         {{"Server", "Nowhere"}}));
}

TEST(QBIdentificationPayloads, APlainCollectorHasNothingAndWarnsOnce) {
  qb::platform::LogCapture log;
  auto first = QBIdentificationPayloads::init();
  auto second = QBIdentificationPayloads::init();
  EXPECT_FALSE(first->hasIDPayloads());
  EXPECT_FALSE(first->copyIDPayloadDictForPayload("ABC-1"));
  EXPECT_EQ(first->mergeIDPayload("ABC-1", {}, {}), std::nullopt);
  int warnings = 0;
  for (const auto& record : log.records()) {
    if (record.message.find("not using designated initalizer") != std::string::npos) ++warnings;
  }
  // The bound is at most one, not exactly one, because an earlier call in the same process may
  // have used up the warning before this capture began.
  EXPECT_LE(warnings, 1);
}

}  // namespace
