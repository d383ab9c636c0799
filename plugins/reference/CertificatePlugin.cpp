// The certificate plug-in ("com.zorvane.security.root", "...pkcs1", "...pem", "...pkcs12"). It
// imports a payload's certificate or identity into the keychain of the profile's user (the system
// keychain for the device), keeps the persistent references in the profile's user data
// "PersistentCertificateRef", and on removal deletes exactly what it imported: an item another
// installed profile also refers to stays until the last of them goes. A device profile's root
// certificate is also made a trust anchor of the machine, a user profile's one of that user.
// Passwords of payloads never appear in anything it logs or answers.
#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/plugins/QBProfileDomainService.h>
#include <quorbis/profile/QBProfile.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PluginMain.h"

namespace {

using qb::archive::Object;
using qb::archive::ObjectDictionary;
using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Value;

// The value is an array with one dictionary per payload: its "PayloadUUID" and the references
// found by `collectReferences`. Installation writes it; removal reads it from this profile and
// from the others, so both must agree on its shape.
constexpr std::string_view kReferencesKey = "PersistentCertificateRef";
constexpr std::string_view kRootType = "com.zorvane.security.root";
// Removal asks the host for other profiles holding any of these types. A type this plug-in handles
// but that is absent here would hide such profiles, and items they still refer to would be
// deleted.
const std::vector<std::string> kPayloadTypes = {
    "com.zorvane.security.root", "com.zorvane.security.pkcs1", "com.zorvane.security.pem",
    "com.zorvane.security.pkcs12"};
// Far above any certificate or identity with its chain; a payload beyond it is refused before
// anything decodes it.
constexpr std::size_t kMaxContentBytes = 1024 * 1024;

JXError notValid(const std::string& description) {
  return JXError::JXErrorWithDomain(qb::kConfigProfilePluginDomain,
                                    qb::kProfilePluginErrorDomain_PluginPayloadNotValidError,
                                    description, std::nullopt);
}

// Gives a copy as a property list, or nothing when the payload is null, cannot be converted or is
// not a dictionary.
std::optional<Dictionary> payloadOf(const ObjectDictionary* payload) {
  if (payload == nullptr) return std::nullopt;
  auto value = Object(*payload).toPlist();
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  return *value->asDictionary();
}

// A missing key and a value that is not a string both read as "", so callers need only test for
// empty.
std::string text(const Dictionary& payload, std::string_view key) {
  const std::string* value = payload.getString(key);
  return value != nullptr ? *value : std::string();
}

// The owner as the keychain and trust functions take it: none when no user is assigned.
// "_computerlevel" is passed through unchanged; `isDevice` is what treats it like no user.
std::optional<std::string> userOf(const std::shared_ptr<QBProfile>& profile) {
  if (!profile || !profile->assignedUserGUID()) return std::nullopt;
  return profile->assignedUserGUID();
}

bool isDevice(const std::shared_ptr<QBProfile>& profile) {
  const auto user = userOf(profile);
  return !user || *user == "_computerlevel";
}

// Compares without regard to letter case, so "ab-1" matches "AB-1". A record that is not a
// dictionary or has no "PayloadUUID" string matches nothing. The casts matter because
// `std::tolower` is undefined for negative `char` values.
bool sameUUID(const Value& record, const std::string& uuid) {
  const Dictionary* dict = record.asDictionary();
  const std::string* value = dict != nullptr ? dict->getString("PayloadUUID") : nullptr;
  if (value == nullptr || value->size() != uuid.size()) return false;
  return std::equal(value->begin(), value->end(), uuid.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Every reference a record holds, of any kind (a single value or an array of them).
void collectReferences(const Value& record, std::vector<Data>& out) {
  // Appends to `out` without clearing it, so one list can gather several records. Values that are
  // not data are skipped.
  const Dictionary* dict = record.asDictionary();
  if (dict == nullptr) return;
  for (std::string_view kind : {"Certificate", "IdentityCertificate", "IdentityPrivateKey"}) {
    const Value* value = dict->find(kind);
    if (value == nullptr) continue;
    if (const Data* one = value->asData()) out.push_back(*one);
    if (const Array* many = value->asArray()) {
      for (const Value& item : *many) {
        if (const Data* data = item.asData()) out.push_back(*data);
      }
    }
  }
}

// A copy of the stored records, empty when there are none or the value is not an array. Changes to
// it take effect only through `setUserData`.
Array recordsOf(const QBProfile& profile) {
  auto stored = profile.userDataForKey(kReferencesKey);
  if (stored && stored->asArray() != nullptr) return *stored->asArray();
  return {};
}

// Installation ties what it imported to the payload's UUID, in the profile's records and in the
// trust anchor, and removal finds both again by that UUID.
class CertificateHandler : public QBProfileDomainServiceConnectionHandler {
 public:
  bool qbValidatePayload(const ObjectDictionary* payloadObject, const std::shared_ptr<QBProfile>&,
                         std::uint32_t&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const auto payload = payloadOf(payloadObject);
    const Value* content = payload ? payload->find("PayloadContent") : nullptr;
    // An unreadable payload leaves `content` null and ends here too, which is why the code below
    // may dereference `payload` and `content` freely.
    if (content == nullptr || content->asData() == nullptr || content->asData()->empty()) {
      qb::setError(error, notValid("The certificate payload has no data."));
      return false;
    }
    // Must stay ahead of the call that examines the content. Exactly 1048576 bytes still pass; one
    // more is refused.
    if (content->asData()->size() > kMaxContentBytes) {
      qb::setError(error, notValid("The certificate payload is larger than " +
                                   std::to_string(kMaxContentBytes) + " bytes."));
      return false;
    }
    // No password and an empty password stay distinct: the first is passed on as none, the second
    // as "".
    const std::string* password = payload->getString("Password");
    auto failure = QB_ValidateCertificatePayloadData(
        text(*payload, "PayloadType"), *content->asData(),
        password != nullptr ? std::optional<std::string>(*password) : std::nullopt);
    if (failure) {
      qb::setError(error, *failure);
      return false;
    }
    return true;
  }

  bool qbInstallPayload(const ObjectDictionary* payloadObject,
                        const std::shared_ptr<QBProfile>& profile, const std::shared_ptr<QBProfile>&,
                        std::optional<Object>&, std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const auto payload = payloadOf(payloadObject);
    if (!payload || !profile) {
      qb::setError(error, notValid("The certificate payload cannot be read."));
      return false;
    }
    const auto user = userOf(profile);
    std::optional<JXError> failure;
    // Success is judged by `failure`, not by the result: without references and without a failure,
    // installation goes on and simply stores no record.
    auto references = QB_ImportCertificatesForPayload(user, profile, &*payload, &failure);
    if (failure) {
      qb::setError(error, *failure);
      return false;
    }
    const std::string uuid = text(*payload, "PayloadUUID");
    if (references) {
      // Any record with the same UUID is dropped before the new one is added, so installing a
      // payload again leaves one record for it, not two.
      Array records = recordsOf(*profile);
      records.erase(std::remove_if(records.begin(), records.end(),
                                   [&](const Value& r) { return sameUUID(r, uuid); }),
                    records.end());
      records.emplace_back(std::move(*references));
      profile->setUserData(Value(std::move(records)), kReferencesKey);
    }
    // The anchor is filed under the payload's UUID, so a root payload without one gets no anchor:
    // removal would have no name to take it away by. By this point the references are already in
    // the profile's user data, even if adding the anchor fails.
    if (text(*payload, "PayloadType") == kRootType && !uuid.empty()) {
      const Value* content = payload->find("PayloadContent");
      if (!QB_AddTrustAnchorForPayload(user, uuid, *content->asData(), &failure)) {
        qb::setError(error, *failure);
        return false;
      }
    }
    return true;
  }

  bool qbRemovePayload(const ObjectDictionary* payloadObject,
                       const std::shared_ptr<QBProfile>& profile, std::optional<Object>&,
                       std::optional<JXError>* error) override {
    qb::reference::noteActivity();
    const auto payload = payloadOf(payloadObject);
    // With no readable payload or no profile there are no records to go by, so removal reports
    // success and deletes nothing.
    if (!payload || !profile) return true;
    const std::string uuid = text(*payload, "PayloadUUID");
    Array records = recordsOf(*profile);
    std::vector<Data> ours;
    for (const Value& record : records) {
      if (sameUUID(record, uuid)) collectReferences(record, ours);
    }
    // What other installed profiles of the same owner refer to stays.
    std::vector<Data> shared;
    std::vector<std::shared_ptr<QBProfile>> others;
    std::optional<JXError> failure;
    // This profile is left out of the list by its identifier. If it were included, its own records
    // would make each reference look shared and nothing would be deleted.
    const std::string identifier = profile->profileIdentifier().value_or("");
    if (!hostGetProfilesWithPayloadTypesIgnoringProfile(&others, isDevice(profile), &kPayloadTypes,
                                                        identifier, &failure)) {
      // Without the list nothing can be told apart: keep everything rather than take a
      // certificate another profile still needs.
      qb::setError(error, failure ? *failure : notValid("The installed profiles are unknown."));
      return false;
    }
    // Records of other profiles count whatever their payload UUID, since it is the reference that
    // matters here.
    for (const auto& other : others) {
      if (!other) continue;
      for (const Value& record : recordsOf(*other)) collectReferences(record, shared);
    }
    // What is left of `ours` without `shared`: if this payload refers to A and B and another
    // profile to B, only A is deleted.
    std::vector<Data> doomed;
    for (const Data& reference : ours) {
      if (std::find(shared.begin(), shared.end(), reference) == shared.end()) {
        doomed.push_back(reference);
      }
    }
    const auto user = userOf(profile);
    // A failure returns before the records are touched, so the references are still there for
    // another attempt at removal.
    if (!doomed.empty() && !QB_DeleteKeychainItems(user, doomed, &failure)) {
      qb::setError(error, *failure);
      return false;
    }
    // Same conditions as when the anchor was added. It is looked up by this payload's UUID, so the
    // shared references above have no bearing on it.
    if (text(*payload, "PayloadType") == kRootType && !uuid.empty() &&
        !QB_RemoveTrustAnchorForPayload(user, uuid, &failure)) {
      qb::setError(error, *failure);
      return false;
    }
    // Done last, once the items and the anchor are gone. Records of the profile's other payloads
    // are kept.
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const Value& r) { return sameUUID(r, uuid); }),
                  records.end());
    // When the last record goes, no value is passed instead of an empty array.
    profile->setUserData(records.empty() ? std::nullopt : std::optional<Value>(std::move(records)),
                         kReferencesKey);
    return true;
  }

  bool qbBuildDisplayDetails(std::optional<Object>& details, const ObjectDictionary* payloadObject,
                             const std::shared_ptr<QBProfile>&, std::optional<JXError>*) override {
    qb::reference::noteActivity();
    const auto payload = payloadOf(payloadObject);
    // An unreadable payload still gets this title, and the call succeeds. For a readable one, the
    // password is shown only as set or not set.
    ObjectDictionary shown{{"Title", "Certificate"}};
    if (payload) {
      shown.set("PayloadType", text(*payload, "PayloadType"));
      const std::string name = text(*payload, "PayloadCertificateFileName");
      if (!name.empty()) shown.set("FileName", name);
      shown.set("PasswordSet", payload->getString("Password") != nullptr);
    }
    details = Object(std::move(shown));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return qb::reference::runPlugin(
      argc, argv, qb::plugins::RootClass::of<CertificateHandler>("CertificateHandler"));
}
