// The forms in which a profile leaves its process: the store record, the archiver dictionary and
// the secure keyed archive, with their readers.
#include <quorbis/plugins/ResultTransfer.h>
#include <quorbis/profile/QBProfile.h>

#include <cmath>

#include "foundation/archive/KeyedArchive.h"
#include "foundation/log/Log.h"
#include "profile/model/ProfileNumbers.h"

using qb::archive::CodedObject;
using qb::archive::Object;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Integer;
using qb::plist::Value;

namespace {

// The whole archiver dictionary travels under this one coder entry. encodeWithCoder and
// initWithCoder must agree on it: an archive without the entry is not refused but comes back as an
// empty profile.
constexpr std::string_view kCoderKey = "ConfigurationProfileDictionary";

// Store-record and archiver keys beyond the document's own.
constexpr std::string_view kInternalDataKey = "internalData";
constexpr std::string_view kAssignedUserNameKey = "assignedUserName";
constexpr std::string_view kAssignedUserGUIDKey = "assignedUserGUID";
constexpr std::string_view kInstallationDateKey = "installationDate";
constexpr std::string_view kStateCalculatedKey = "verificationStateCalculated";
constexpr std::string_view kStateKey = "verificationState";
constexpr std::string_view kFailedSignerKey = "indexOfFailedVerificationSigner";
constexpr std::string_view kSignerNameKey = "signerName";
constexpr std::string_view kAuthorizationKey = "authorizationRefExternalForm";

std::optional<std::string> stringValue(const Dictionary& d, std::string_view key) {
  if (const std::string* s = d.getString(key)) {
    return *s;
  }
  return std::nullopt;
}

// Numbers as unsigned: integers by their bits, reals truncated and clamped, booleans as 0 or 1;
// anything else is 0.
std::uint64_t unsignedValue(const Value* v) {
  if (v == nullptr) {
    return 0;
  }
  if (const Integer* i = v->asInteger()) {
    return i->asUnsigned();
  }
  if (const double* r = v->asReal()) {
    // The negated comparison also catches NaN, for which every ordering test is false, so NaN and
    // -1.5 both give 0.
    if (!(*r >= 0)) {
      return 0;
    }
    // As a double this literal rounds up to 2 to the 64th, the first value that does not fit. The
    // test must come before the cast, because converting a real that is out of range is undefined.
    // So 2.9 becomes 2 and 1e20 becomes UINT64_MAX.
    if (*r >= 18446744073709551615.0) {
      return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(*r);
  }
  if (const bool* b = v->asBoolean()) {
    return *b ? 1 : 0;
  }
  return 0;
}

// Accepts a real boolean or any non-zero number; a missing value or a value of another type is
// false, so a string such as "true" does not switch a flag on.
bool booleanValue(const Value* v) {
  if (v == nullptr) {
    return false;
  }
  if (const bool* b = v->asBoolean()) {
    return *b;
  }
  return v->isNumber() && v->numberOr(0) != 0;
}

// A count of seconds since 2001-01-01 as a date; only numbers count, and only finite ones.
std::optional<Date> dateFromSeconds(const Value* v) {
  // Booleans are turned away by name, so that a stored true is not taken for one second after the
  // reference date.
  if (v == nullptr || !v->isNumber() || v->isBoolean()) {
    return std::nullopt;
  }
  const double seconds = v->numberOr(0);
  if (!std::isfinite(seconds)) {
    return std::nullopt;
  }
  return Date{seconds};
}

// Leaves the key out when there is no value, which the readers turn back into no value. An empty
// string is still written, so empty and absent stay distinct.
void setIf(Dictionary& d, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    d.set(key, *value);
  }
}

}  // namespace

// Builds the store record from the fields that have something to say; defaults are left out to
// keep the record small to read back. The verification result and the authorization are not part
// of it: dictionaryForArchiver adds those on top.
Dictionary QBProfile::configurationProfileMutableDictionary() const {
  Dictionary d;
  setIf(d, "PayloadDisplayName", name_);
  setIf(d, "PayloadOrganization", organization_);
  setIf(d, "PayloadDescription", description_);
  setIf(d, "PayloadIdentifier", identifier_);
  setIf(d, "PayloadUUID", uuid_);
  setIf(d, "PayloadType", type_);
  if (removalDisallowed_) {
    d.set("PayloadRemovalDisallowed", true);
  }
  // Version 0 is not written, so a record cannot tell a version of 0 from no version.
  if (version_ != 0) {
    d.set("PayloadVersion", Integer(version_));
  }
  if (items_) {
    d.set("PayloadContent", *items_);
  }
  if (internalData_) {
    d.set(kInternalDataKey, *internalData_);
  }
  setIf(d, kAssignedUserNameKey, assignedUserName_);
  setIf(d, kAssignedUserGUIDKey, assignedUserGUID_);
  if (installationDate_) {
    // A real, so the date keeps its fractions of a second in the store.
    d.set(kInstallationDateKey, installationDate_->secondsSinceReference);
  }
  return d;
}

Dictionary QBProfile::configurationProfileDictionary() const {
  return configurationProfileMutableDictionary();
}

// Extends the store record with the state another QBProfile needs to take over from this one.
// setFromArchiverDictionary is its counterpart, so a key added here has to be read there as well.
Dictionary QBProfile::dictionaryForArchiver() const {
  Dictionary d = configurationProfileMutableDictionary();
  // The state, the failed index and the signer name mean something only once the state has been
  // calculated, so they are written as a group behind the flag.
  if (verificationStateCalculated_) {
    d.set(kStateCalculatedKey, true);
    // The signed state is stored by its 32 bits and cast back by the reader: -1 is written as
    // 4294967295 and reads as -1 again.
    d.set(kStateKey, static_cast<std::uint32_t>(verificationState_));
    d.set(kFailedSignerKey, Integer::fromUnsigned(failedSignerIndex_));
    setIf(d, kSignerNameKey, signerName_);
  }
  if (authorization_ != nullptr) {
    // A failure here costs only the authorization: the key is left out, the rest of the dictionary
    // is still returned, and the reader ends up with no handle.
    QBAuthorizationExternalForm form{};
    const int status = QBAuthorizationMakeExternalForm(authorization_, &form);
    if (status == kQBAuthorizationStatusSuccess) {
      d.set(kAuthorizationKey, Data(std::span<const std::uint8_t>(form)));
    } else {
      qb::logMessage(qb::LogLevel::Failure,
                     "-[QBProfile dictionaryForArchiver] unable to make the external form of the "
                     "authorization: %d",
                     status);
    }
  }
  return d;
}

// Loads the profile in place from what dictionaryForArchiver produced. A null dictionary is logged
// and changes nothing. String fields that are missing or of another type become absent rather than
// keeping their old value.
void QBProfile::setFromArchiverDictionary(const Dictionary* dictionary) {
  if (dictionary == nullptr) {
    qb::logMessage(qb::LogLevel::Failure, "-[QBProfile setFromDictionary:NULL] called");
    return;
  }
  const Dictionary& d = *dictionary;
  uuidNotString_ = identifierNotString_ = nameNotString_ = false;
  name_ = stringValue(d, "PayloadDisplayName");
  organization_ = stringValue(d, "PayloadOrganization");
  description_ = stringValue(d, "PayloadDescription");
  identifier_ = stringValue(d, "PayloadIdentifier");
  uuid_ = stringValue(d, "PayloadUUID");
  type_ = stringValue(d, "PayloadType");

  // As it is: a single payload is not wrapped here (a store record was made from a profile).
  items_.reset();
  if (const Array* items = d.getArray("PayloadContent")) {
    items_ = *items;
  }

  const Dictionary* data = d.getDictionary(kInternalDataKey);
  // An empty dictionary counts as no internal data, so the key disappears when the profile is next
  // written.
  if (data != nullptr && !data->empty()) {
    internalData_ = *data;
  } else {
    internalData_.reset();
  }
  assignedUserName_ = stringValue(d, kAssignedUserNameKey);
  assignedUserGUID_ = stringValue(d, kAssignedUserGUIDKey);
  if (auto date = dateFromSeconds(d.find(kInstallationDateKey))) {
    installationDate_ = *date;
  }
  version_ = qb::profile::versionNumber(d.find("PayloadVersion"));
  removalDisallowed_ = booleanValue(d.find("PayloadRemovalDisallowed"));

  verificationStateCalculated_ = booleanValue(d.find(kStateCalculatedKey));
  verificationState_ =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(unsignedValue(d.find(kStateKey))));
  failedSignerIndex_ = unsignedValue(d.find(kFailedSignerKey));
  signerName_ = stringValue(d, kSignerNameKey);

  // The new handle is rebuilt before the old one is freed: when the dictionary came from this
  // profile, its external form names the old handle, and freeing that first would leave nothing
  // to rebuild from.
  AuthorizationRef rebuilt = nullptr;
  const Value* form = d.find(kAuthorizationKey);
  const Data* formData = form != nullptr ? form->asData() : nullptr;
  // Only data of exactly the external form's length is handed on, since the call receives bytes
  // for a fixed-size form. With any other length the profile ends up without an authorization.
  if (formData != nullptr && formData->size() == kQBAuthorizationExternalFormLength) {
    const int status = QBAuthorizationCreateFromExternalForm(formData->bytes(), &rebuilt);
    if (status != kQBAuthorizationStatusSuccess) {
      // Cleared again so that nothing a failed call may have left in the handle is stored or later
      // freed.
      rebuilt = nullptr;
      qb::logMessage(qb::LogLevel::Failure,
                     "-[QBProfile setFromArchiverDictionary:] unable to create authorization from "
                     "data: %d",
                     status);
    }
  }
  if (authorization_ != nullptr) {
    // A failure to free is only logged; the old handle is given up either way and the rebuilt one,
    // or null, takes its place.
    const int status = QBAuthorizationFree(authorization_);
    if (status != kQBAuthorizationStatusSuccess) {
      qb::logMessage(qb::LogLevel::Failure,
                     "-[QBProfile setFromArchiverDictionary:] unable to free authorization: %d",
                     status);
    }
    authorization_ = nullptr;
  }
  authorization_ = rebuilt;
}

// Copies by way of the archiver dictionary, so just what that dictionary carries is transferred.
// The authorization passes through its external form instead of being copied as a pointer, which
// leaves each profile to free the handle it holds.
void QBProfile::setFrom(const QBProfile* other) {
  if (other == this) {
    return;
  }
  if (other == nullptr) {
    qb::logMessage(qb::LogLevel::Failure, "-[QBProfile setFrom:NULL] called");
    return;
  }
  const Dictionary d = other->dictionaryForArchiver();
  setFromArchiverDictionary(&d);
}

const ObjectClass& QBProfile::archiveClass() {
  // Built on first use and kept for the life of the process. The archiver and the unarchiver are
  // given its address, so it must not be a temporary. The listed classes are the ones for
  // property-list values, the form in which the fields are encoded.
  static const ObjectClass profileClass(
      "QBProfile", {&ObjectClass::dictionary(), &ObjectClass::array(), &ObjectClass::string(),
                    &ObjectClass::number(), &ObjectClass::date(), &ObjectClass::data()});
  return profileClass;
}

void QBProfile::encodeWithCoder(ObjectDictionary& coder) const {
  coder.set(kCoderKey, Object::fromPlist(Value(dictionaryForArchiver())));
}

// Has three outcomes: a missing entry gives an empty profile and a log line, an entry that is not
// a property-list dictionary gives null, and anything else fills a new profile.
std::shared_ptr<QBProfile> QBProfile::initWithCoder(const ObjectDictionary& coder) {
  auto profile = makeEmpty();
  const Object* entry = coder.find(kCoderKey);
  if (entry == nullptr) {
    profile->setFromArchiverDictionary(nullptr);
    return profile;
  }
  std::optional<Value> dictionary = entry->toPlist();
  if (!dictionary || !dictionary->isDictionary()) {
    qb::logMessage(qb::LogLevel::Failure,
                   "-[QBProfile initWithCoder:] ConfigurationProfileDictionary is not a "
                   "dictionary of property-list values");
    return nullptr;
  }
  profile->setFromArchiverDictionary(dictionary->asDictionary());
  return profile;
}

// Wraps the encoded fields in an object of archiveClass, the class profileFromArchivedData asks
// for. An archive of zero bytes is treated as a failure, because the reader would return null for
// it.
std::optional<std::vector<std::uint8_t>> QBProfile::archivedData() const {
  ObjectDictionary fields;
  encodeWithCoder(fields);
  auto bytes = qb::archive::archivedDataWithRootObject(
      Object(CodedObject{&archiveClass(), std::move(fields)}));
  if (!bytes || bytes.value().empty()) {
    qb::logMessage(qb::LogLevel::Failure, "-[QBProfile archivedData] archiving %s failed: %s",
                   identifier_ ? identifier_->c_str() : "(null)",
                   bytes ? "empty archive" : bytes.error().message.c_str());
    return std::nullopt;
  }
  return std::move(bytes).value();
}

std::shared_ptr<QBProfile> QBProfile::profileFromArchivedData(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return nullptr;
  }
  std::optional<Object> root = QB_UnarchiveSecureObject(bytes, {&archiveClass()});
  // The coded object is a view into root, so root has to stay alive until initWithCoder has read
  // the fields. A root of another kind gives null here and ends as a logged failure.
  const CodedObject* coded = root ? root->asCoded() : nullptr;
  std::shared_ptr<QBProfile> profile = coded != nullptr ? initWithCoder(coded->fields) : nullptr;
  if (profile == nullptr) {
    qb::logMessage(qb::LogLevel::Failure, "UnarchiveQBProfile failed");
  }
  return profile;
}

// Takes just the descriptive top-level keys. Payload content, internal data and the other fields
// stay as makeEmpty left them, and a null dictionary gives an empty profile, not null.
std::shared_ptr<QBProfile> QBProfile::initForProvisioningProfile(const Dictionary* dictionary) {
  auto profile = makeEmpty();
  if (dictionary == nullptr) {
    return profile;
  }
  const Dictionary& d = *dictionary;
  profile->name_ = stringValue(d, "PayloadDisplayName");
  profile->organization_ = stringValue(d, "PayloadOrganization");
  profile->description_ = stringValue(d, "PayloadDescription");
  profile->identifier_ = stringValue(d, "PayloadIdentifier");
  profile->uuid_ = stringValue(d, "PayloadUUID");
  profile->version_ = qb::profile::versionNumber(d.find("PayloadVersion"));
  profile->type_ = stringValue(d, "PayloadType");
  profile->removalDisallowed_ = booleanValue(d.find("PayloadRemovalDisallowed"));
  return profile;
}

// Overlays the store's own keys on a profile that already exists. Unlike
// setFromArchiverDictionary, a key that is missing or of the wrong type leaves the profile's
// present value alone.
void AddExtraProfileDictFieldsToQBProfile(const Dictionary* record, QBProfile* profile) {
  if (profile == nullptr || record == nullptr) {
    return;
  }
  if (const Dictionary* data = record->getDictionary(kInternalDataKey)) {
    profile->setInternalData(data);
  }
  if (const std::string* name = record->getString(kAssignedUserNameKey)) {
    profile->setAssignedUserName(*name);
  }
  if (const std::string* guid = record->getString(kAssignedUserGUIDKey)) {
    profile->setAssignedUserGUID(*guid);
  }
  if (auto date = dateFromSeconds(record->find(kInstallationDateKey))) {
    profile->setInstallationDate(*date);
  }
}
