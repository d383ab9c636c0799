/*
 * Installs, removes, lists and validates provisioning profiles. The shared manager asks the store
 * through the qb::agent calls and turns stored records into combined dictionaries of raw bytes,
 * certificate info, decoded settings and user data. Installing decodes and validates a document
 * before the stored revision with its UUID gives way, and attempts to change the store are
 * followed by a change notification. The free functions at the end gather candidates by
 * application identifier, UUID or bundle path, validate their bytes afresh, and hand them to
 * VerifyProvisioningProfiles for the final answer.
 */
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/foundation/ValueUtilities.h>
#include <quorbis/provisioning/QBProvisioningManager.h>

#include <string>

#include "agent/StoreCommands.h"
#include "manager/ChangeAnnouncement.h"
#include "platform/cms/CmsMessage.h"
#include "platform/fs/FileBeneath.h"
#include "provisioning/ProvisioningLog.h"
#include "provisioning/TypedValues.h"
#include "provisioning/Validation.h"
#include "provisioning/Verification.h"

using qb::kProfileManagerErrorDomain;
using qb::kQBProfileManagerError_UnableToRemoveProfile;
using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;
using ZEVExtensions::ValueClass;

namespace {

using qb::provisioning::dataIn;
using qb::provisioning::managerError;
using qb::provisioning::dictionaryIn;
using qb::provisioning::stringIn;

// -204, carrying what the store said when it said something.
JXError notRemoved(const std::optional<JXError>& cause) {
  // JXError holds its underlying error through a shared pointer, so the store's error is copied
  // onto the heap here. It stays null when there is no cause to report, as when no record carries
  // the UUID asked for.
  std::shared_ptr<const JXError> underlying =
      cause ? std::make_shared<const JXError>(*cause) : nullptr;
  return JXError(std::string(kProfileManagerErrorDomain),
                 kQBProfileManagerError_UnableToRemoveProfile,
                 MakeErrDict(kQBProfileManagerError_UnableToRemoveProfile), std::move(underlying));
}

// Reads the identifier from inside the Entitlements dictionary, not from the top level of the
// profile. A profile without Entitlements gives none, because stringIn accepts the null that
// dictionaryIn returns.
std::optional<std::string> applicationIdentifierOf(const Dictionary& profile) {
  return stringIn(dictionaryIn(&profile, QBInstalledProvisioningProfilesDictionaryEntitlementsKey),
                  QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey);
}

// The combined dictionary of a stored record, from the bytes and user data it keeps.
Dictionary combinedOfRecord(const QBProvisioningManager& manager, const QBProfile& record,
                            std::optional<JXError>* error) {
  // A record may have no internal data. dictionaryIn accepts that null, but find is a member call
  // and needs the explicit check below.
  const Dictionary* internal = record.internalData();
  const Value* bytes =
      internal != nullptr ? internal->find(QBInstalledProvisioningProfilesDataKey) : nullptr;
  const Dictionary* userData = dictionaryIn(internal, QBInstalledProvisioningProfilesUserDataKey);
  std::optional<JXError> combineError;
  // Missing bytes, or an entry of another kind, become an empty span, so it is left to the decoder
  // to reject them and a damaged record takes the same error path as an undecodable one.
  Dictionary combined = manager.combinedProvisioningDictionaryFromData(
      bytes != nullptr && bytes->asData() != nullptr ? bytes->asData()->bytes()
                                                     : std::span<const std::uint8_t>(),
      userData, &combineError);
  // On failure the error is passed on and the combined dictionary returned is an empty one.
  if (combineError) qb::setError(error, std::move(*combineError));
  return combined;
}

// Takes the listing by value so that its error can be moved out. A failed listing gives an empty
// vector and the error. Otherwise there is one dictionary per record, in store order: three
// records of which one does not decode still give three entries, one of them empty. A caller
// therefore can't take the size as the number of usable profiles.
std::vector<Dictionary> combinedOfRecords(const QBProvisioningManager& manager,
                                          qb::agent::StoreResult<qb::agent::ProfileList> records,
                                          std::optional<JXError>* error) {
  std::vector<Dictionary> combined;
  if (!records) {
    qb::setError(error, std::move(records).error());
    return combined;
  }
  combined.reserve(records->size());
  for (const auto& record : *records) combined.push_back(combinedOfRecord(manager, *record, error));
  return combined;
}

// The wrapper every caller sees: the validated property list as a candidate.
Dictionary candidateOf(Dictionary profile) {
  // This is the key under which a combined dictionary keeps its settings, so both shapes are read
  // the same way. A candidate carries no raw bytes, certificate info or user data.
  return Dictionary{{QBInstalledProvisioningProfilesDictionaryKey, Value(std::move(profile))}};
}

// The pointer leads into the dictionary passed in and is good only while that dictionary lives
// unchanged.
const Data* bytesIn(const Dictionary& combined) {
  return dataIn(&combined, QBInstalledProvisioningProfilesDataKey);
}

}  // namespace

// ----- the shared manager

std::shared_ptr<QBProvisioningManager> QBProvisioningManager::sharedProvisioningManager() {
  return sharedProvisioningManager(nullptr);
}

// The static is built on the first call and shared from then on. Data passed on a later call has
// no effect, and data on the first call has none either, since initWithData ignores its argument.
std::shared_ptr<QBProvisioningManager> QBProvisioningManager::sharedProvisioningManager(
    const Data* data) {
  static const std::shared_ptr<QBProvisioningManager> shared = initWithData(data);
  return shared;
}

std::shared_ptr<QBProvisioningManager> QBProvisioningManager::initWithData(const Data*) {
  return std::make_shared<QBProvisioningManager>(Token{});
}

// Callers get null here, not an instance; the shared manager is obtained through
// sharedProvisioningManager.
std::shared_ptr<QBProvisioningManager> QBProvisioningManager::init() {
  QB_PROVISIONING_ERROR("Calling -[QBProvisioningManager init] is not allowed");
  return nullptr;
}

bool ProvisioningProfilesAreInstalled() {
  return QBProvisioningManager::sharedProvisioningManager()->profilesAreInstalled();
}

bool QBProvisioningManager::profilesAreInstalled() const {
  // A store that can't be listed counts as having no profiles: the bool leaves no room to tell
  // failure from an empty store.
  auto records = qb::agent::listAllProvisioningProfiles();
  return records && !records->empty();
}

// ----- documents

std::optional<Dictionary> QBProvisioningManager::validateAndCopyProfileFromData(
    std::span<const std::uint8_t> data, std::optional<JXError>* error) const {
  // All checks of signature, trust, expiry and device are made by validateProvisioningDocument;
  // this method only turns its result into the optional and error pair.
  auto validated = qb::provisioning::validateProvisioningDocument(data);
  if (!validated) {
    if (error != nullptr) *error = std::move(validated).error();
    return std::nullopt;
  }
  // Success clears the caller's error, so an old one left in the variable can't be mistaken for
  // this call's. combinedProvisioningDictionaryFromData leaves the error alone on success.
  if (error != nullptr) error->reset();
  return std::move(*validated);
}

// Decodes without validating: expiry, device list and trust are not judged here, so stored
// profiles that no longer pass validation can still be listed. On failure the result is an empty
// dictionary and the error tells why.
Dictionary QBProvisioningManager::combinedProvisioningDictionaryFromData(
    std::span<const std::uint8_t> data, const Dictionary* userData,
    std::optional<JXError>* error) const {
  std::optional<JXError> decodeError;
  std::optional<Dictionary> decoded = QBProfile::decodeProfileData(data, &decodeError);
  if (decodeError || !decoded) {
    // The decoder may give neither a dictionary nor an error; the format error then stands in, so
    // a failure is never silent.
    qb::setError(error, decodeError ? std::move(*decodeError)
                                    : JXError(std::string(kQBProfileErrorDomain),
                                              kQBProfileError_UnsupportedProfileFormat));
    return Dictionary();
  }
  Dictionary combined;
  combined.set(QBInstalledProvisioningProfilesDataKey, Data(data));
  if (const Value* certs = decoded->find(QBInstalledProvisioningProfilesDictionaryCertsInfoKey)) {
    combined.set(QBInstalledProvisioningProfilesDictionaryCertsInfoKey, *certs);
  }
  // The lookup is non-const because the settings are moved out of the decoded dictionary, which is
  // not read again afterwards.
  if (Value* profile = decoded->find(QBInstalledProvisioningProfilesDictionaryProfileKey);
      profile != nullptr && profile->isDictionary()) {
    Dictionary settings = std::move(*profile->asDictionary());
    // Copies the identifier from the entitlements up to the top level of the settings, where
    // QBProvisioningProfile::applicationID looks for it. Candidates from
    // QBCreateProvisioningDictionaries are made from the validated document and don't pass through
    // this step.
    if (auto application = applicationIdentifierOf(settings)) {
      settings.set(QBInstalledProvisioningProfilesDictionaryApplicationIdentifierKey, *application);
    }
    combined.set(QBInstalledProvisioningProfilesDictionaryKey, std::move(settings));
  }
  if (userData != nullptr) combined.set(QBInstalledProvisioningProfilesUserDataKey, *userData);
  return combined;
}

// ----- queries

std::vector<Dictionary> QBProvisioningManager::allProvisioningDictionaries(
    std::optional<JXError>* error) const {
  return combinedOfRecords(*this, qb::agent::listAllProvisioningProfiles(), error);
}

std::vector<Dictionary> QBProvisioningManager::provisioningDictionariesForApplicationIdentifier(
    std::string_view applicationIdentifier, std::optional<JXError>* error) const {
  return combinedOfRecords(
      *this, qb::agent::listProvisioningProfilesForApplicationIdentifier(applicationIdentifier),
      error);
}

std::optional<Dictionary> QBProvisioningManager::provisioningDictionaryForApplicationIdentifier(
    std::string_view applicationIdentifier, std::string_view uuid,
    std::optional<JXError>* error) const {
  auto records = qb::agent::listProvisioningProfiles(applicationIdentifier, uuid);
  if (!records) {
    qb::setError(error, std::move(records).error());
    return std::nullopt;
  }
  // An empty listing is not a failure of the store, so the not-found error is made here.
  if (records->empty()) {
    qb::setError(error, managerError(kQBProvisioningError_ProfileNotFound));
    return std::nullopt;
  }
  // Only the first record is used if the store returns several for the same pair.
  return combinedOfRecord(*this, *records->front(), error);
}

std::optional<Dictionary> QBProvisioningManager::provisioningDictionaryForUUID(
    std::string_view uuid, std::optional<JXError>* error) const {
  std::optional<JXError> listingError;
  auto records = qb::agent::listAllProvisioningProfiles();
  if (!records) {
    qb::setError(error, std::move(records).error());
    return std::nullopt;
  }
  for (const auto& record : *records) {
    // A record's profile identifier is its UUID: only that record needs decoding.
    if (record->profileIdentifier() != uuid) continue;
    // Decode errors are dropped on purpose: a record that fails gives an empty dictionary, which
    // has no UUID, so the comparison below passes over it and the search goes on.
    Dictionary combined = combinedOfRecord(*this, *record, nullptr);
    const Dictionary* settings =
        dictionaryIn(&combined, QBInstalledProvisioningProfilesDictionaryKey);
    if (stringIn(settings, QBInstalledProvisioningProfilesDictionaryUUIDKey) == uuid) {
      return combined;
    }
  }
  // No match returns none without setting an error. QBCreateProvisioningDictionaries relies on
  // this and supplies the not-found error itself.
  return std::nullopt;
}

// ----- installation and removal

std::optional<JXError> QBProvisioningManager::installProvisioningProfile(
    std::span<const std::uint8_t> data) const {
  return installProvisioningProfile(data, nullptr);
}

std::optional<JXError> QBProvisioningManager::installCombinedProvisioningDictionary(
    const Dictionary& combined) const {
  // A dictionary without data is passed on as an empty span, so the install reports the error
  // instead of a check here. Only the bytes and user data are used; the decoded settings beside
  // them are rebuilt from the bytes.
  const Data* bytes = bytesIn(combined);
  return installProvisioningProfile(
      bytes != nullptr ? bytes->bytes() : std::span<const std::uint8_t>(),
      dictionaryIn(&combined, QBInstalledProvisioningProfilesUserDataKey));
}

std::optional<JXError> QBProvisioningManager::installProvisioningProfile(
    std::span<const std::uint8_t> data, const Dictionary* userData) const {
  // The decoded dictionary is not used further. This pass exists for its error, which a caller
  // gets before the broader signature error that validation would give.
  std::optional<JXError> decodeError;
  std::optional<Dictionary> decoded = QBProfile::decodeProfileData(data, &decodeError);
  if (decodeError || !decoded) {
    return decodeError ? *decodeError
                       : JXError(std::string(kQBProfileErrorDomain),
                                 kQBProfileError_UnsupportedProfileFormat);
  }
  std::optional<JXError> validationError;
  std::optional<Dictionary> profile = validateAndCopyProfileFromData(data, &validationError);
  if (!profile) return validationError;

  const std::optional<std::string> uuid =
      stringIn(&*profile, QBInstalledProvisioningProfilesDictionaryUUIDKey);
  const std::optional<std::string> name =
      stringIn(&*profile, QBInstalledProvisioningProfilesDictionaryNameKey);
  // This pointer leads into profile, which must stay unchanged until the version has been copied
  // into the record's fields.
  const Value* version = profile->find(QBInstalledProvisioningProfilesDictionaryVersionKey);
  const std::optional<std::string> application = applicationIdentifierOf(*profile);

  // The record's fields, up to the first one the profile lacks.
  Dictionary fields;
  if (uuid) {
    fields.set("PayloadIdentifier", *uuid);
    fields.set("PayloadUUID", *uuid);
    // The nesting makes each field depend on the one before. A profile with a UUID and a version
    // but no name gets PayloadIdentifier and PayloadUUID, and its version is left out.
    if (name) {
      fields.set("PayloadDisplayName", *name);
      if (version != nullptr) fields.set("PayloadVersion", *version);
    }
  }
  std::shared_ptr<QBProfile> record = QBProfile::initForProvisioningProfile(&fields);
  // The raw document is kept under the key that combinedOfRecord reads back, so a listing can
  // decode the profile again from its original bytes.
  record->setUserData(Value(Data(data)), QBInstalledProvisioningProfilesDataKey);
  if (userData != nullptr)
    record->setUserData(Value(*userData), QBInstalledProvisioningProfilesUserDataKey);

  // By now the new document has been decoded and validated, so a rejected one leaves the installed
  // revision in place. An empty UUID is skipped, as it would match any record whose identifier is
  // empty.
  if (uuid && !uuid->empty()) {
    // The installed revision gives way; when there is none, nothing is lost.
    (void)uninstallProvisioningProfileByUUID(*uuid);
  }
  // The view passed for the identifier points into the local string application, which outlives
  // the call.
  auto inserted = qb::agent::insertProvisioningProfile(
      record.get(), application ? std::optional<std::string_view>(*application) : std::nullopt);
  // Posted before the result is looked at, since the removal above may have changed the store even
  // if the insert failed. Replacing a profile posts twice, once from uninstallProvisioningProfiles
  // and once here.
  postNotification();
  if (!inserted) return std::move(inserted).error();
  return std::nullopt;
}

std::optional<JXError> QBProvisioningManager::uninstallProvisioningProfiles(
    const QBProvisioningRecords& records) const {
  auto deleted = qb::agent::deleteProvisioningProfiles(records);
  // Listeners are told whether or not the deletion succeeded, so they should read the store again
  // and not take the notification as proof of a change.
  postNotification();
  if (!deleted) return notRemoved(deleted.error());
  return std::nullopt;
}

std::optional<JXError> QBProvisioningManager::uninstallProvisioningProfileByUUID(
    std::string_view uuid) const {
  // Looks for the record by identifier, which installation sets to the UUID, and removes the first
  // match. With no match nothing is posted and the error has no underlying cause.
  auto records = qb::agent::listAllProvisioningProfiles();
  if (!records) return notRemoved(records.error());
  for (const auto& record : *records) {
    if (record->profileIdentifier() == uuid) return uninstallProvisioningProfiles({record});
  }
  return notRemoved(std::nullopt);
}

// Without an application identifier the UUID alone decides. With one, the store does the matching,
// and an empty listing is still handed to the deletion, so unlike the search by UUID no error is
// made here for a missing profile.
std::optional<JXError> QBProvisioningManager::uninstallProvisioningProfileByApplicationIdentifier(
    std::optional<std::string_view> applicationIdentifier, std::string_view uuid) const {
  if (!applicationIdentifier) return uninstallProvisioningProfileByUUID(uuid);
  auto records = qb::agent::listProvisioningProfiles(*applicationIdentifier, uuid);
  if (!records) return notRemoved(records.error());
  return uninstallProvisioningProfiles(*records);
}

std::optional<JXError> QBProvisioningManager::removeAllProvisioningProfiles() const {
  auto records = qb::agent::listAllProvisioningProfiles();
  if (!records) return notRemoved(records.error());
  return uninstallProvisioningProfiles(*records);
}

std::optional<JXError> QBProvisioningManager::removeProvisioningStore() const {
  // Zero means success. On failure the error's code is the general removal one, while its
  // dictionary is made from the status itself.
  const std::int32_t status = MIG_RemoveProvisioningPersistentStoreFile();
  postNotification();
  if (status != 0) {
    return JXError(std::string(kProfileManagerErrorDomain),
                   kQBProfileManagerError_UnableToRemoveProfile, MakeErrDict(status));
  }
  return std::nullopt;
}

void QBProvisioningManager::postNotification() const {
  qb::manager::postDistributedNotification(QBInstalledProvisioningProfilesDidChangeNotification,
                                           Dictionary());
}

// ----- the applicable profiles

std::vector<Dictionary> QBCreateProvisioningDictionaries(const Dictionary& options,
                                                         std::optional<JXError>* error) {
  QB_PROVISIONING_DEBUG("Executing QBCreateProvisioningDictionaries");
  const std::optional<std::string> application =
      stringIn(&options, QBInstalledProvisioningProfilesApplicationIdentifierKey);
  const std::optional<std::string> bundle =
      stringIn(&options, QBInstalledProvisioningProfilesBundlePathKey);
  const std::optional<std::string> uuid =
      stringIn(&options, QBInstalledProvisioningProfilesUUIDKey);
  if (application) {
    QB_PROVISIONING_DEBUG("_CreateProvisioningDictionaries, applicationIdentifier: %s",
                          application->c_str());
  }
  if (bundle) QB_PROVISIONING_DEBUG("bundlePath: %s", bundle->c_str());
  if (uuid) QB_PROVISIONING_DEBUG("uuid: %s", uuid->c_str());

  const auto manager = QBProvisioningManager::sharedProvisioningManager();
  std::optional<JXError> pending;
  std::vector<Dictionary> candidates;
  // Sorts a single lookup into a candidate or a pending error. A result wins over any error that
  // came with it: a record that didn't decode arrives as an empty dictionary and is left for
  // validation below to reject. No result and no error means not found.
  auto single = [&](std::optional<Dictionary> found, std::optional<JXError> lookupError) {
    if (found) {
      candidates.push_back(std::move(*found));
    } else if (lookupError) {
      pending = std::move(lookupError);
    } else {
      pending = managerError(kQBProvisioningError_ProfileNotFound);
    }
  };
  // Both keys narrow the search to one record, the application alone may give several, and the
  // UUID alone gives at most one. With neither, the store is not asked and only the bundle can
  // contribute.
  if (application && uuid) {
    std::optional<JXError> lookupError;
    auto found =
        manager->provisioningDictionaryForApplicationIdentifier(*application, *uuid, &lookupError);
    single(std::move(found), std::move(lookupError));
  } else if (application) {
    candidates = manager->provisioningDictionariesForApplicationIdentifier(*application, &pending);
  } else if (uuid) {
    std::optional<JXError> lookupError;
    auto found = manager->provisioningDictionaryForUUID(*uuid, &lookupError);
    single(std::move(found), std::move(lookupError));
  }

  std::vector<Dictionary> result;
  for (const Dictionary& candidate : candidates) {
    QB_PROVISIONING_DEBUG("extractedDictionary");
    const Data* bytes = bytesIn(candidate);
    std::optional<JXError> validationError;
    // Each stored profile is validated again from its raw bytes, because it may have expired, or
    // the anchor may have changed, since it was installed. The settings decoded for the listing
    // are discarded in favour of the validated ones.
    std::optional<Dictionary> profile = manager->validateAndCopyProfileFromData(
        bytes != nullptr ? bytes->bytes() : std::span<const std::uint8_t>(), &validationError);
    if (profile) {
      // A valid profile clears an error left by the listing or by an earlier candidate.
      pending.reset();
      result.push_back(candidateOf(std::move(*profile)));
    } else {
      pending = std::move(validationError);
    }
  }

  if (bundle) {
    // The application folder's own profile; a path without its final separator gets one, and
    // a link may not lead out of the folder.
    QB_PROVISIONING_DEBUG("Looking for embedded profile: %s/%s", bundle->c_str(),
                          std::string(kQBEmbeddedProvisioningProfile).c_str());
    // There are three outcomes: an error, which is logged; no such file, which passes silently
    // because an embedded profile is optional; and the bytes. The size limit is the one the CMS
    // decoder has by default.
    auto bytes = qb::platform::fs::readFileBeneath(*bundle, kQBEmbeddedProvisioningProfile,
                                                   qb::platform::cms::CmsLimits().maxMessageBytes);
    if (!bytes) {
      QB_PROVISIONING_ERROR("embedded provisioning profile not valid: %s error: %s",
                            bundle->c_str(), bytes.error().message().c_str());
    } else if (*bytes) {
      QB_PROVISIONING_DEBUG("Got embedded profile data");
      std::optional<JXError> validationError;
      std::optional<Dictionary> profile =
          manager->validateAndCopyProfileFromData(**bytes, &validationError);
      if (profile) {
        QB_PROVISIONING_DEBUG("validated embedded provisioning profile: %s", bundle->c_str());
        result.push_back(candidateOf(std::move(*profile)));
      } else {
        QB_PROVISIONING_ERROR(
            "embedded provisioning profile not valid: %s error: %s", bundle->c_str(),
            validationError ? validationError->localizedDescription().c_str() : "");
      }
    }
    // Once a bundle path is given, no error reaches the caller, neither from the store nor from
    // the embedded profile. An empty result then means that nothing usable was found, and the log
    // holds the reasons.
    pending.reset();
  }

  // The caller's error is written only when there is one, so the caller should pass in an empty
  // optional.
  if (pending && error != nullptr) *error = std::move(*pending);
  QB_PROVISIONING_DEBUG("Found %lu provisioning profiles",
                        static_cast<unsigned long>(result.size()));
  return result;
}

std::optional<Dictionary> QBValidateProvisioningDictionaries(const Dictionary& options,
                                                             std::optional<JXError>* error) {
  std::optional<JXError> local;
  std::vector<Dictionary> candidates = QBCreateProvisioningDictionaries(options, &local);
  QB_PROVISIONING_DEBUG("CreateProvisioningDictionaries got %lu profiles.",
                        static_cast<unsigned long>(candidates.size()));
  std::optional<Dictionary> result;
  // Any error from gathering stops here, and the verification is not run. The caller then gets no
  // dictionary and the gathering error.
  if (!local) result = qb::provisioning::VerifyProvisioningProfiles(candidates, options, &local);
  const Value* success =
      result ? result->find(QBInstalledProvisioningProfilesDictionarySuccessKey) : nullptr;
  // This flag only words the log line. Callers must read the success entry in the returned
  // dictionary themselves: having a result does not mean the profile is allowed.
  const bool allowed = success != nullptr && success->asBoolean() && *success->asBoolean();
  QB_PROVISIONING_DEBUG("Provisioning profile validation returning '%s' with error: %s",
                        allowed ? "allowed" : "disallowed",
                        local ? local->localizedDescription().c_str() : "(null)");
  // Written on success too, so an earlier error in the caller's variable is replaced by none.
  if (error != nullptr) *error = std::move(local);
  return result;
}
