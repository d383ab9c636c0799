// The record of one provisioning profile: typed accessors, user data, the cached verdicts, the
// archive form.
#include <quorbis/provisioning/QBProvisioningProfile.h>

#include <gtest/gtest.h>

#include "platform/log/SystemLog.h"
#include "provisioning/ProvisioningFixtures.h"

namespace qb::testing {
namespace {

using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

// Wraps the settings the way a record expects to receive them. With no certsInfo given, that key
// is left out altogether rather than stored empty, so only the signer tests carry signer entries.
Dictionary combinedWith(Dictionary settings, std::optional<Value> certsInfo = std::nullopt) {
  Dictionary combined{{"QBInstalledProvisioningProfilesDictionaryKey", Value(std::move(settings))}};
  if (certsInfo) combined.set("certsInfo", *certsInfo);
  return combined;
}

TEST(QBProvisioningProfile, AccessorsReadOnlyValuesOfTheirKind) {
  Dictionary settings = ProvisioningDocument().dictionary();
  settings.set("com.zorvane.application-identifier", "TEAM1.com.example.app");
  Dictionary combined = combinedWith(settings);
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  EXPECT_EQ(record->name(), "Example Provisioning");
  EXPECT_EQ(record->applicationID(), "TEAM1.com.example.app");
  EXPECT_EQ(record->teamName(), "Example Team");
  ASSERT_NE(record->provisionedDevices(), nullptr);
  EXPECT_FALSE(record->provisionedForAllDevices());
  EXPECT_FALSE(record->hasExpired());
  EXPECT_TRUE(record->creationDate());

  // The settings were copied into combined by value, so edits made here reach a record only after
  // combined is rebuilt and a new record is made from it.
  settings.set("Name", 5);  // the wrong kind reads as none
  settings.set("ProvisionsAllDevices", true);
  // One 86400th of a day is one second, so this date has only just passed and the profile must
  // already count as expired.
  settings.set("ExpirationDate", daysFromNow(-1.0 / 86400));
  combined = combinedWith(settings);
  record = QBProvisioningProfile::profileFromDict(&combined);
  EXPECT_EQ(record->name(), std::nullopt);
  EXPECT_TRUE(record->provisionedForAllDevices());
  EXPECT_TRUE(record->hasExpired());

  // A null dictionary still yields a usable record. The accessors differ in how they report
  // nothing: the UUID is an absent optional, the signer name an empty string and the verification
  // state 0.
  auto empty = QBProvisioningProfile::profileFromDict(nullptr);
  EXPECT_EQ(empty->profileDict(), nullptr);
  EXPECT_EQ(empty->uuid(), std::nullopt);
  EXPECT_EQ(empty->signerName(), "");
  EXPECT_EQ(empty->verificationState(), 0);
}

TEST(QBProvisioningProfile, UserDataIsSetRemovedAndNeverCreatedForNothing) {
  const Dictionary combined = combinedWith({});
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  // Removing a key from a record that has no user data must not create the dictionary as a side
  // effect.
  record->setUserData(std::nullopt, "absent");
  EXPECT_EQ(record->userData(), nullptr);
  platform::LogCapture log;
  // An empty key and a missing key are both refused before anything is stored, which is why
  // userData() is still null afterwards.
  record->setUserData(Value(1), "");
  record->setUserData(Value(1), std::nullopt);
  EXPECT_EQ(record->userData(), nullptr);
  EXPECT_TRUE(log.contains("key is NULL"));
  record->setUserData(Value("v"), "k");
  EXPECT_EQ(record->userDataForKey("k"), Value("v"));
  // Setting no value removes the key. The dictionary itself stays once it has been created, so
  // userData() is not null here although its only entry is gone.
  record->setUserData(std::nullopt, "k");
  EXPECT_EQ(record->userDataForKey("k"), std::nullopt);
  ASSERT_NE(record->userData(), nullptr);
}

// The search takes the first entry that is marked as signer and has bytes, and does not go on if
// those bytes fail to parse. Entry 0 is passed over because its flag is false, entry 1 ends the
// search with "junk", and the good certificate in entry 2 is never reached, so the name is empty.
TEST(QBProvisioningProfile, SignerNameStopsAtTheFirstSignerWithCertificateBytes) {
  const Array signers{
      Value(Dictionary{{"IsSignerCert", Value(false)},
                       {"CertData", Value(Data(TestPki::shared().smimeLeaf().der))}}),
      Value(Dictionary{{"IsSignerCert", Value(true)},
                       {"CertData", Value(Data(std::string_view("junk")))}}),
      Value(Dictionary{{"IsSignerCert", Value(true)},
                       {"CertData", Value(Data(TestPki::shared().leaf().der))}})};
  const Dictionary combined = combinedWith({}, Value(signers));
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  EXPECT_EQ(record->signerName(), "");

  // Without the junk entry the same leaf certificate becomes the first marked signer, and its name
  // is found.
  const Dictionary good = combinedWith({}, Value(Array{signers[0], signers[2]}));
  EXPECT_EQ(QBProvisioningProfile::profileFromDict(&good)->signerName(), "Profile Signer");
}

TEST(QBProvisioningProfile, AFailedSignerIndexBeyondTheEntriesGivesNothing) {
  const Array signers{Value(Dictionary{{"IsSignerCert", Value(true)},
                                       {"CertData", Value(Data(TestPki::shared().leaf().der))}})};
  const Dictionary combined = combinedWith({}, Value(signers));
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  // The second argument is an index into the certsInfo entries. There is one entry, so 0 selects
  // its certificate, while 1 equals the count and must give nothing plus a log line instead of a
  // read past the end.
  record->setCachedVerification(2, 0);
  EXPECT_EQ(record->firstInvalidSignerCertificateData(), Data(TestPki::shared().leaf().der));
  record->setCachedVerification(2, 1);
  platform::LogCapture log;
  EXPECT_EQ(record->firstInvalidSignerCertificateData(), std::nullopt);
  EXPECT_TRUE(log.contains("Bad index of failed verification signer"));
  record->setCachedVerification(1, QBProvisioningProfile::kNoFailedSigner);
  EXPECT_EQ(record->firstInvalidSignerCertificateData(), std::nullopt);
}

TEST(QBProvisioningProfile, TheArchiveFormKeepsTheDictionary) {
  const Dictionary combined = combinedWith(ProvisioningDocument().dictionary());
  auto record = QBProvisioningProfile::profileFromDict(&combined);
  archive::ObjectDictionary coder;
  record->encodeWithCoder(coder);
  auto decoded = QBProvisioningProfile::initWithCoder(coder);
  ASSERT_NE(decoded->profileDict(), nullptr);
  EXPECT_EQ(*decoded->profileDict(), combined);

  // An archived object of another kind under the same key gives a record without a dictionary, not
  // a null record, so callers can use the result without a check for null.
  archive::ObjectDictionary wrong;
  wrong.set("ProfileDict", archive::Object::fromPlist(Value("not a dictionary")));
  EXPECT_EQ(QBProvisioningProfile::initWithCoder(wrong)->profileDict(), nullptr);
}

}  // namespace
}  // namespace qb::testing
