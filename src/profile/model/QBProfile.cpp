/*
 * Builds a profile from a configuration dictionary and keeps its state: the document's own fields,
 * the payload list, a dictionary of internal data, cached signature results and an authorization
 * handle. Construction reads the fields, validates them and only then fills the internal data, so
 * a rejected document yields no profile. Many later answers, such as expiry, scope, source and
 * removal date, are looked up in the internal data on each call, so a change made through
 * setUserData shows at once. The verification state and signer name are instead worked out on
 * first use and then kept.
 */
#include <quorbis/profile/QBProfile.h>

#include <chrono>
#include <strings.h>

#include "foundation/log/Log.h"
#include "profile/decode/SignerVerification.h"
#include "profile/model/ProfileNumbers.h"

using qb::plist::Array;
using qb::plist::Date;
using qb::plist::Dictionary;
using qb::plist::Value;

namespace {

// Goes through Unix time because Date counts from its own reference point; dates are compared by
// their seconds since that point.
Date now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnix(std::chrono::duration<double>(since).count());
}

// A string field of the document: null when absent; `notString` tells a value of another kind.
std::optional<std::string> stringField(const Dictionary& d, std::string_view key,
                                       bool* notString = nullptr) {
  const Value* v = d.find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->asString()) return *s;
  if (notString != nullptr) *notString = true;
  return std::nullopt;
}

// "PayloadRemovalDisallowed" as a boolean; a number counts when it is not zero.
bool booleanField(const Value* v) {
  if (v == nullptr) return false;
  if (const bool* b = v->asBoolean()) return *b;
  // So 1 and -1 read as true and 0 as false.
  if (v->isNumber()) return v->numberOr(0) != 0;
  return false;
}

// The code is used twice, as the error's own code and, narrowed to 32 bits, for its info
// dictionary, so it has to fit in 32 bits.
JXError profileError(std::int64_t code) {
  return JXError(std::string(kQBProfileErrorDomain), code,
                 MakeErrDict(static_cast<std::int32_t>(code)));
}

bool userDataEquals(const Dictionary* data, std::string_view key, std::string_view expected) {
  if (data == nullptr) return false;
  const std::string* s = data->getString(key);
  return s != nullptr && *s == expected;
}

}  // namespace

std::shared_ptr<QBProfile> QBProfile::makeEmpty() {
  return std::shared_ptr<QBProfile>(new QBProfile());
}

// The profile owns its authorization handle; setting null frees the one it still holds.
QBProfile::~QBProfile() { setAuthorizationRef(nullptr); }

std::shared_ptr<QBProfile> QBProfile::initWithConfigurationProfileDictionary(
    const Dictionary* dictionary, std::optional<JXError>* error) {
  auto profile = makeEmpty();
  if (!profile->_initFromDict(dictionary, error)) return nullptr;
  return profile;
}

// Takes the payload list out of the caller's dictionary instead of copying it. The move happens
// before validation, so the caller should not rely on "PayloadContent" afterwards, even when this
// returns null.
std::shared_ptr<QBProfile> QBProfile::initWithConfigurationProfileDictionary(
    Dictionary&& dictionary, std::optional<JXError>* error) {
  auto profile = makeEmpty();
  if (!profile->initFromDocument(dictionary, true, error)) return nullptr;
  return profile;
}

bool QBProfile::_initFromDict(const Dictionary* dictionary, std::optional<JXError>* error) {
  if (dictionary == nullptr) {
    qb::setError(error, profileError(kQBProfileError_InternalError));
    return false;
  }
  // Not taken: the caller keeps its dictionary as it was.
  return initFromDocument(const_cast<Dictionary&>(*dictionary), false, error);
}

// With `take` false the document is only read, which is what lets _initFromDict pass a const
// dictionary. The object may be left half filled on failure, so callers must discard it when this
// returns false.
bool QBProfile::initFromDocument(Dictionary& document, bool take, std::optional<JXError>* error) {
  const Dictionary& d = document;
  uuidNotString_ = identifierNotString_ = nameNotString_ = false;
  name_ = stringField(d, "PayloadDisplayName", &nameNotString_);
  organization_ = stringField(d, "PayloadOrganization");
  description_ = stringField(d, "PayloadDescription");
  identifier_ = stringField(d, "PayloadIdentifier", &identifierNotString_);
  uuid_ = stringField(d, "PayloadUUID", &uuidNotString_);
  version_ = qb::profile::versionNumber(d.find("PayloadVersion"));
  type_ = stringField(d, "PayloadType");
  removalDisallowed_ = booleanField(d.find("PayloadRemovalDisallowed"));

  items_.reset();
  if (Value* content = document.find("PayloadContent")) {
    if (Array* items = content->asArray()) {
      items_ = take ? std::move(*items) : *items;
    } else if (!content->isNull()) {
      // A lone value is wrapped as a list of one, so a dictionary in place of the list becomes a
      // single payload. Text is wrapped too, and validateKeys then turns it away. A null value
      // leaves the list absent.
      items_ = Array{take ? std::move(*content) : *content};
    }
  }

  if (!validateKeys()) {
    qb::setError(error, profileError(kQBProfileError_BadDataError));
    return false;
  }

  // State from an earlier use is dropped before the document's keys are copied in; clearing later
  // would lose them.
  installationDate_.reset();
  internalData_.reset();
  assignedUserName_.reset();
  assignedUserGUID_.reset();

  // These are copied whatever their kind, so readers must check it. An absent key still goes
  // through setUserData, which leaves the internal data present even if empty.
  for (std::string_view key : {"PayloadExpirationDate", "PayloadScope", "ConsentText"}) {
    const Value* v = d.find(key);
    setUserData(v ? std::optional<Value>(*v) : std::nullopt, key);
  }
  // Unlike the keys above, the two removal keys are kept only when they have the right kind; a
  // wrong one is ignored without failing the profile.
  if (const Value* duration = d.find("DurationUntilRemoval"); duration && duration->isNumber()) {
    setUserData(*duration, "DurationUntilRemoval");
  }
  if (const Value* removal = d.find("RemovalDate"); removal && removal->isDate()) {
    setUserData(*removal, "RemovalDate");
  }
  return true;
}

// A UUID and an identifier must be present as text, though an empty string passes. The display
// name may be missing but not of another kind. The first failed check is logged and ends the
// validation.
bool QBProfile::validateKeys() const {
  if (!uuid_) {
    qb::logMessage(qb::LogLevel::Failure,
                   "Configuration profile contains missing or invalid information for PayloadUUID");
    return false;
  }
  if (!identifier_) {
    qb::logMessage(
        qb::LogLevel::Failure,
        "Configuration profile contains missing or invalid information for PayloadIdentifier");
    return false;
  }
  if (nameNotString_) {
    qb::logMessage(qb::LogLevel::Failure,
                   "Configuration profile contains invalid information for PayloadDisplayName");
    return false;
  }
  // Only the "Configuration" type needs payloads; a profile of another type, or with no type, may
  // have none.
  if (type_ && *type_ == "Configuration" && (!items_ || items_->empty())) {
    qb::logMessage(qb::LogLevel::Failure, "Configuration profile '%s' does not contain any payloads",
                   name_ ? name_->c_str() : "(null)");
    return false;
  }
  // Every payload is a dictionary; anything else (a text in place of the list, or among its
  // entries) could be installed by no plug-in, and the profile would pass for installed with
  // nothing in it.
  if (items_) {
    for (const Value& item : *items_) {
      if (!item.isDictionary()) {
        qb::logMessage(qb::LogLevel::Failure,
                       "Configuration profile '%s' contains a payload that is not a dictionary",
                       name_ ? name_->c_str() : "(null)");
        return false;
      }
    }
  }
  return true;
}

void QBProfile::priv_SetConfigurationItems(std::optional<Array> items) { items_ = std::move(items); }

void QBProfile::setInternalData(const Dictionary* data) {
  if (data == nullptr) {
    internalData_.reset();
    return;
  }
  // The caller may pass the profile's own dictionary back, as internalData() hands it out; there
  // is nothing to copy then.
  if (internalData_ && data == &*internalData_) return;
  internalData_ = *data;
}

// An absent value removes the key. The dictionary is created first in either case, so erasing from
// a profile without internal data leaves it with an empty one.
void QBProfile::setUserData(std::optional<Value> value, std::string_view key) {
  if (!internalData_) internalData_.emplace();
  if (value) {
    internalData_->set(key, std::move(*value));
  } else {
    internalData_->erase(key);
  }
}

std::optional<Value> QBProfile::userDataForKey(std::string_view key) const {
  if (!internalData_) return std::nullopt;
  const Value* v = internalData_->find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// The value argument is ignored; the key alone decides what is removed.
void QBProfile::removeUserData(const Value*, std::string_view key) {
  setUserData(std::nullopt, key);
}

namespace {
const Value* entry(const std::optional<Dictionary>& data, std::string_view key) {
  return data ? data->find(key) : nullptr;
}
}  // namespace

const Value* QBProfile::payloadExpirationDate() const {
  return entry(internalData_, "PayloadExpirationDate");
}

// No expiration date, or one that is not a date, means the profile does not expire. A date equal
// to the current time is not yet expired.
bool QBProfile::payloadIsExpired() const {
  const Value* v = payloadExpirationDate();
  const Date* expiry = v ? v->asDate() : nullptr;
  return expiry != nullptr && expiry->secondsSinceReference < now().secondsSinceReference;
}

const Value* QBProfile::profileScope() const { return entry(internalData_, "PayloadScope"); }
const Value* QBProfile::consentText() const { return entry(internalData_, "ConsentText"); }
const Value* QBProfile::signerCertificatesInfo() const {
  return entry(internalData_, "CMSCertificatesInfo");
}

// The earlier of the fixed date and the delay counted from installation. Installed at second 1000
// with a delay of 3600, the delay ends at 4600; a fixed date of 4000 would win. Before
// installation the base is the current time, so the delayed date moves forward from call to call.
// With neither value there is no removal date.
std::optional<Date> QBProfile::effectiveRemovalDate() const {
  const Date base = installationDate_ ? *installationDate_ : now();
  const Value* absoluteValue = entry(internalData_, "RemovalDate");
  const Value* relativeValue = entry(internalData_, "DurationUntilRemoval");
  const Date* absolute = absoluteValue ? absoluteValue->asDate() : nullptr;
  std::optional<Date> computed;
  if (relativeValue != nullptr && relativeValue->isNumber()) {
    computed = Date{base.secondsSinceReference + qb::profile::removalDelaySeconds(*relativeValue)};
  }
  if (absolute && computed) {
    return absolute->secondsSinceReference < computed->secondsSinceReference ? *absolute
                                                                             : *computed;
  }
  if (absolute) return *absolute;
  return computed;
}

bool QBProfile::containsComputerItems() const {
  return assignedUserGUID_ && *assignedUserGUID_ == kQBComputerLevel;
}

// The first source that says something decides: the assigned user name, then the pending user
// GUID, then the profile type, then the scope. A profile assigned to a named user is therefore not
// a system profile even when its scope is "System". Empty strings count as absent in this order.
bool QBProfile::isSystemProfile() const {
  if (assignedUserName_ && !assignedUserName_->empty()) {
    return *assignedUserName_ == kQBComputerLevel;
  }
  const Dictionary* data = internalData();
  if (data != nullptr) {
    if (const std::string* pending = data->getString("_pendingUserGUID"); pending && !pending->empty()) {
      return *pending == kQBComputerLevel;
    }
  }
  if (type_ && *type_ == "SystemConfiguration") return true;
  const Value* scope = profileScope();
  const std::string* s = scope ? scope->asString() : nullptr;
  return s != nullptr && !s->empty() && ::strcasecmp(s->c_str(), "system") == 0;
}

// Needs an installation date and no pending mark. Only a value of 1, or true, marks the install as
// pending: 0 and 2 count as finished, while 1.5 is cut to 1 and counts as pending. A mark of
// another kind is ignored.
bool QBProfile::installFinished() const {
  if (!installationDate_) return false;
  const Value* pending = entry(internalData_, "_installPending");
  if (pending == nullptr) return true;
  if (const auto* i = pending->asInteger()) return i->asSigned() != 1;
  if (const double* r = pending->asReal()) return static_cast<long long>(*r) != 1;
  if (const bool* b = pending->asBoolean()) return !*b;
  return true;
}

bool QBProfile::wasEncrypted() const {
  const Value* v = entry(internalData_, "WasEncrypted");
  if (v == nullptr) return false;
  if (const bool* b = v->asBoolean()) return *b;
  return v->numberOr(0) != 0;
}

bool QBProfile::installedByMDM() const { return userDataEquals(internalData(), "ManagedSource", "MDM"); }
bool QBProfile::installedFromWYN() const {
  return userDataEquals(internalData(), "ManagedSource", "CloudConfiguration");
}
bool QBProfile::installedFromKY() const { return userDataEquals(internalData(), "ManagedSource", "KY"); }
bool QBProfile::isOTAProfile() const { return type_ && *type_ == "Profile Service"; }
bool QBProfile::isFinalOTAProfile() const {
  return userDataEquals(internalData(), "ManagedSource", "OTA_Final");
}

// The certificate records have to be in the internal data before the first call, since the result
// is kept from then on. Without records the calculation gets null.
std::int32_t QBProfile::verificationState() {
  if (!verificationStateCalculated_) {
    const Value* records = signerCertificatesInfo();
    std::uint64_t failed = kNoFailedSigner;
    verificationState_ = qb::profile::calculateVerificationStateForCertificatesInfo(
        records ? records->asArray() : nullptr, &failed);
    failedSignerIndex_ = failed;
    verificationStateCalculated_ = true;
  }
  return verificationState_;
}

std::optional<qb::plist::Data> QBProfile::firstInvalidSignerCertificateData() {
  // Called for its side effect: it fills failedSignerIndex_, which is read below.
  verificationState();
  const Value* recordsValue = signerCertificatesInfo();
  const Array* records = recordsValue ? recordsValue->asArray() : nullptr;
  // The size check is needed because setCachedVerification can supply an index that was not worked
  // out from these records.
  if (records == nullptr || failedSignerIndex_ == kNoFailedSigner ||
      failedSignerIndex_ >= records->size()) {
    return std::nullopt;
  }
  const Dictionary* record = (*records)[failedSignerIndex_].asDictionary();
  const Value* der = record ? record->find("CertData") : nullptr;
  if (der == nullptr || !der->isData()) return std::nullopt;
  return *der->asData();
}

// The returned reference points into the cache, so setCachedVerification invalidates what it
// refers to. An empty name is cached as well and not looked up again.
const std::string& QBProfile::signerName() {
  if (!signerName_) {
    const Value* records = signerCertificatesInfo();
    signerName_ = qb::profile::signerNameForCertificatesInfo(records ? records->asArray() : nullptr);
  }
  return *signerName_;
}

// Stands in for the calculation, so verificationState will not run it afterwards. Passing no
// signer leaves the name to be worked out on the next signerName call.
void QBProfile::setCachedVerification(std::int32_t state, std::uint64_t failedSignerIndex,
                                      std::optional<std::string> signer) {
  verificationState_ = state;
  failedSignerIndex_ = failedSignerIndex;
  verificationStateCalculated_ = true;
  signerName_ = std::move(signer);
}

void QBProfile::setAuthorizationRef(AuthorizationRef ref) {
  // Setting the handle already held must do nothing; going on would free it and then keep it.
  if (ref == authorization_) return;
  if (authorization_ != nullptr) QBAuthorizationFree(authorization_);
  authorization_ = ref;
}

// Null or empty data clears the handle. Data of the wrong length, or data the system cannot
// rebuild a handle from, is logged and leaves the current handle in place.
void QBProfile::setAuthorizationFromData(const qb::plist::Data* data) {
  if (data == nullptr || data->empty()) {
    setAuthorizationRef(nullptr);
    return;
  }
  // The rebuild call gets only a pointer and no length, so the size must be exact before it runs.
  if (data->size() != kQBAuthorizationExternalFormLength) {
    qb::logMessage(qb::LogLevel::Failure,
                   "Bad external authorization data passed to -[QBProfile setAuthorizationFromData:]");
    return;
  }
  AuthorizationRef rebuilt = nullptr;
  const int status = QBAuthorizationCreateFromExternalForm(data->bytes(), &rebuilt);
  if (status != kQBAuthorizationStatusSuccess) {
    qb::logMessage(qb::LogLevel::Failure,
                   "-[QBProfile setAuthorizationFromData:] unable to create authorization from "
                   "data: %d",
                   status);
    return;
  }
  // Ownership of the new handle passes to the profile here, and the previous one is freed.
  setAuthorizationRef(rebuilt);
}
