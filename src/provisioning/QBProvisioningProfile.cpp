/*
 * Wraps one combined dictionary as a record with typed getters over its settings, user data and
 * signer certificates. Getters read through the stored dictionary at each call and give none when
 * a level is missing or of another kind. The verification state, the failed signer's index and the
 * signer's name are worked out on first use and kept. The only entry changed in place is the user
 * data, which the cached values don't depend on.
 */
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/provisioning/QBProvisioningProfile.h>

#include <chrono>

#include "profile/decode/ProfileDecoding.h"
#include "profile/decode/SignerVerification.h"
#include "provisioning/ProvisioningLog.h"
#include "provisioning/TypedValues.h"

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;
using ZEVExtensions::ValueClass;

namespace {

using qb::provisioning::arrayIn;
using qb::provisioning::dataIn;
using qb::provisioning::dateIn;
using qb::provisioning::dictionaryIn;
using qb::provisioning::stringIn;

// Archives are written and read under this key, so changing it makes records in existing archives
// read as empty.
constexpr std::string_view kCoderKey = "ProfileDict";

}  // namespace

std::shared_ptr<QBProvisioningProfile> QBProvisioningProfile::profileFromDict(
    const Dictionary* combined) {
  return initFromDict(combined);
}

std::shared_ptr<QBProvisioningProfile> QBProvisioningProfile::initFromDict(
    const Dictionary* combined) {
  // A null dictionary still gives a record, one without a dictionary, whose getters read as none.
  // Callers don't get null from here.
  auto record = std::make_shared<QBProvisioningProfile>(Token{});
  if (combined != nullptr) {
    // Values are copies already; the user data stays a dictionary of its own, changed in place.
    record->profileDict_ = *combined;
  }
  return record;
}

const qb::archive::ObjectClass& QBProvisioningProfile::archiveClass() {
  static const qb::archive::ObjectClass recordClass(
      "QBProvisioningProfile",
      {&qb::archive::ObjectClass::dictionary(), &qb::archive::ObjectClass::array(),
       &qb::archive::ObjectClass::string(), &qb::archive::ObjectClass::number(),
       &qb::archive::ObjectClass::date(), &qb::archive::ObjectClass::data()});
  return recordClass;
}

void QBProvisioningProfile::encodeWithCoder(qb::archive::ObjectDictionary& coder) const {
  // A record without a dictionary writes no entry, and initWithCoder turns the missing entry back
  // into such a record. The cached verification and signer name are not archived, so a decoded
  // record works them out again.
  if (profileDict_) coder.set(kCoderKey, qb::archive::Object::fromPlist(Value(*profileDict_)));
}

std::shared_ptr<QBProvisioningProfile> QBProvisioningProfile::initWithCoder(
    const qb::archive::ObjectDictionary& coder) {
  const qb::archive::Object* entry = coder.find(kCoderKey);
  std::optional<Value> dictionary = entry != nullptr ? entry->toPlist() : std::nullopt;
  // An entry that is missing, can't be converted or isn't a dictionary gives an empty record, not
  // a failure.
  if (!dictionary || !dictionary->isDictionary()) return initFromDict(nullptr);
  return initFromDict(dictionary->asDictionary());
}

// This pointer and those from the getters below lead into the record, so they must not outlive it
// or be kept across setUserData.
const Dictionary* QBProvisioningProfile::profileDict() const {
  return profileDict_ ? &*profileDict_ : nullptr;
}
const Dictionary* QBProvisioningProfile::settings() const {
  return dictionaryIn(profileDict(), QBInstalledProvisioningProfilesDictionaryKey);
}
const Dictionary* QBProvisioningProfile::userData() const {
  return dictionaryIn(profileDict(), QBInstalledProvisioningProfilesUserDataKey);
}
const Array* QBProvisioningProfile::signerCertificatesInfo() const {
  return arrayIn(profileDict(), QBInstalledProvisioningProfilesDictionaryCertsInfoKey);
}
std::optional<std::string> QBProvisioningProfile::name() const {
  return stringIn(settings(), QBInstalledProvisioningProfilesDictionaryNameKey);
}
std::optional<std::string> QBProvisioningProfile::uuid() const {
  return stringIn(settings(), QBInstalledProvisioningProfilesDictionaryUUIDKey);
}
std::optional<std::string> QBProvisioningProfile::applicationID() const {
  return stringIn(settings(), QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey);
}
const Array* QBProvisioningProfile::provisionedDevices() const {
  return arrayIn(settings(), QBInstalledProvisioningProfilesDictionaryProvisionedDevicesKey);
}
const Dictionary* QBProvisioningProfile::entitlements() const {
  return dictionaryIn(settings(), QBInstalledProvisioningProfilesDictionaryEntitlementsKey);
}
const Array* QBProvisioningProfile::developerCertificates() const {
  return arrayIn(settings(), QBInstalledProvisioningProfilesDictionaryDeveloperCertificatesKey);
}
std::optional<std::string> QBProvisioningProfile::appName() const {
  return stringIn(settings(), "AppIDName");
}
std::optional<std::string> QBProvisioningProfile::teamName() const {
  return stringIn(settings(), "TeamName");
}
const Array* QBProvisioningProfile::teamIdentifier() const {
  return arrayIn(settings(), "TeamIdentifier");
}
bool QBProvisioningProfile::provisionedForAllDevices() const {
  const Dictionary* s = settings();
  return s != nullptr && ZEVExtensions::boolForKey(*s, "ProvisionsAllDevices", false);
}
std::optional<Date> QBProvisioningProfile::creationDate() const {
  return dateIn(settings(), QBInstalledProvisioningProfilesDictionaryCreationDateKey);
}
std::optional<Date> QBProvisioningProfile::expirationDate() const {
  return dateIn(settings(), QBInstalledProvisioningProfilesDictionaryExpirationDateKey);
}
// This date and receiveDate come from the user data, which setUserData can change, and not from
// the profile document itself.
std::optional<Date> QBProvisioningProfile::installationDate() const {
  return dateIn(userData(), "InstallationDate");
}
std::optional<Date> QBProvisioningProfile::receiveDate() const {
  return dateIn(userData(), "FileModDate");
}

bool QBProvisioningProfile::hasExpired() const {
  const std::optional<Date> expiry = expirationDate();
  // A profile without an expiration date, or with one of another kind, does not expire.
  if (!expiry) return false;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The moment of expiry counts as expired: with an expiry of 1000, a clock at 999.9 gives false
  // and one at 1000 gives true.
  return expiry->unixSeconds() <= now;
}

std::int32_t QBProvisioningProfile::verificationState() {
  if (!verificationStateCalculated_) {
    // Starts as "no failed signer", so the index keeps that meaning if the calculation doesn't set
    // it.
    std::uint64_t failed = kNoFailedSigner;
    verificationState_ = qb::profile::calculateVerificationStateForCertificatesInfo(
        signerCertificatesInfo(), &failed);
    failedSignerIndex_ = failed;
    verificationStateCalculated_ = true;
  }
  return verificationState_;
}

// Fills the cache from outside, so the next verificationState call returns this state without
// examining the certificates. The index should belong to this record's signer list;
// firstInvalidSignerCertificateData checks its range before use.
void QBProvisioningProfile::setCachedVerification(std::int32_t state,
                                                  std::uint64_t failedSignerIndex) {
  verificationState_ = state;
  failedSignerIndex_ = failedSignerIndex;
  verificationStateCalculated_ = true;
}

std::optional<Data> QBProvisioningProfile::firstInvalidSignerCertificateData() {
  // Called for its side effect: failedSignerIndex_ has no meaning until the state has been
  // calculated or set.
  verificationState();
  if (failedSignerIndex_ == kNoFailedSigner) return std::nullopt;
  const Array* signers = signerCertificatesInfo();
  // The index may come from setCachedVerification and so need not fit the list. With two signers,
  // 0 and 1 are usable and 2 ends here.
  if (signers == nullptr || failedSignerIndex_ >= signers->size()) {
    QB_PROVISIONING_DEBUG("%s: Bad index of failed verification signer",
                          "-[QBProvisioningProfile firstInvalidSignerCertificateData]");
    return std::nullopt;
  }
  // An entry that isn't a dictionary gives null here, which dataIn reads as no data, so the result
  // is none.
  const Dictionary* entry = (*signers)[failedSignerIndex_].asDictionary();
  const Data* der = dataIn(entry, QBInstalledProvisioningProfilesDictionaryCertDataKey);
  return der != nullptr ? std::optional<Data>(*der) : std::nullopt;
}

// Returns a reference into the record, valid as long as the record lives. An empty name is cached
// like any other, since the optional and not the text marks the work as done.
const std::string& QBProvisioningProfile::signerName() {
  if (signerName_) return *signerName_;
  // The walk stops at the first signer with certificate bytes, whether or not they decode.
  std::string found = qb::profile::signerNameForCertificatesInfo(signerCertificatesInfo());
  signerName_ = std::move(found);
  return *signerName_;
}

std::optional<Value> QBProvisioningProfile::userDataForKey(
    std::optional<std::string_view> key) const {
  // Only a missing key is turned away; an empty one is looked up and finds nothing that
  // setUserData stored, because that method refuses empty keys.
  if (!key) {
    QB_PROVISIONING_DEBUG("%s: key is NULL", "-[QBProvisioningProfile userDataForKey:]");
    return std::nullopt;
  }
  const Dictionary* data = userData();
  const Value* value = data != nullptr ? data->find(*key) : nullptr;
  return value != nullptr ? std::optional<Value>(*value) : std::nullopt;
}

void QBProvisioningProfile::setUserData(std::optional<Value> value,
                                        std::optional<std::string_view> key) {
  if (!key || key->empty()) {
    QB_PROVISIONING_DEBUG("%s: key is NULL", "-[QBProvisioningProfile setUserData:forKey:]");
    return;
  }
  // The lookup is non-const so that the change below lands in the record's own dictionary and not
  // in a copy.
  Value* existing =
      profileDict_ ? profileDict_->find(QBInstalledProvisioningProfilesUserDataKey) : nullptr;
  Dictionary* data = existing != nullptr ? existing->asDictionary() : nullptr;
  // No value means removal. Removing from a record without user data does nothing and doesn't
  // create the dictionary.
  if (!value) {
    if (data != nullptr) data->erase(*key);
    return;
  }
  // User data that is absent or of another kind is replaced by a new dictionary. On a record made
  // from null this also creates the outer dictionary, so profileDict() is no longer null and the
  // record is archived with an entry.
  if (data == nullptr) {
    if (!profileDict_) profileDict_.emplace();
    profileDict_->set(QBInstalledProvisioningProfilesUserDataKey, Dictionary());
    data = profileDict_->find(QBInstalledProvisioningProfilesUserDataKey)->asDictionary();
  }
  data->set(*key, std::move(*value));
}
