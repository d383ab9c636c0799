/*
 * Turns certificate payloads into keychain items and hands back dictionaries of persistent
 * references to them. Control runs from QB_ImportCertificatesForPayload through
 * ImportCertsToKeychain, which opens one keychain for the whole call, to ImportKeychainPayload and
 * ImportKeychainData for each payload of a known type. There the data is first decoded in memory
 * and then stored. A store that reports a duplicate does not end the import: the data is decoded
 * again and its certificates are looked up by issuer and serial number. The state shared between
 * calls is the flag that lets the importer ask for a passphrase.
 */
#include "credentials/KeychainImport.h"

#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/profile/QBProfile.h>

#include <atomic>

#include "credentials/AccessLists.h"
#include "foundation/log/Log.h"
#include "platform/alerts/AlertService.h"
#include "platform/directory/UserDirectory.h"

namespace qb::credentials {

using keychain::ItemKind;
using keychain::KeychainStatus;
namespace cms = qb::platform::cms;

namespace {

constexpr std::int32_t kStatusBadArgument = -50;
constexpr std::int32_t kNoDefaultKeychain = -300;

// Atomic because the setting is process-wide: one thread may switch it while an import on another
// reads it.
std::atomic<bool> gUserInteractionAllowed{true};

JXError pluginError(std::int32_t code) {
  return JXError(std::string(qb::kConfigProfilePluginDomain), code, MakeErrDict(code));
}

plist::Data dataOf(const keychain::PersistentRef& ref) { return plist::Data(std::span(ref)); }

// What one call of the importer is told (one set per payload).
struct ImportParameters {
  // Unset means no passphrase was given, which is different from an empty one. decodeAsking
  // prompts only after the decoder has answered InteractionNotAllowed.
  std::optional<std::string> passphrase;
  bool promptForPassphrase = false;
  // Left unset, the store gets no access object from the importer.
  std::optional<keychain::AccessObject> access;
  bool pkcs12KeyAttributes = false;  // permanent, sensitive, a reference asked back
  // Set only for format 12 with access bit 16.
  bool extractable = false;
};

ImportItem fromStored(const keychain::ImportedItem& stored) {
  ImportItem item;
  item.kind = stored.kind;
  if (stored.certificate) {
    item.certificate = stored.certificate->certificate;
    item.certificateRef = stored.certificate->ref;
  }
  if (stored.key) {
    item.keyRef = stored.key->ref;
    item.hasKey = true;
  }
  return item;
}

// Nothing was stored, so keyRef cannot show that a private key came with the data; hasKey does.
ImportItem fromDecoded(const keychain::DecodedItem& decoded) {
  ImportItem item;
  item.kind = decoded.kind;
  item.certificate = decoded.certificate;
  item.hasKey = decoded.key.has_value();
  return item;
}

// The numbers are those CertTypeFormat returns, so a new format must be added in both places and
// in QB_ValidateCertificatePayloadData, which has its own mapping. 0 becomes Unknown.
keychain::ImportFormat formatOf(std::int32_t format) {
  switch (format) {
    case 9: return keychain::ImportFormat::X509;
    case 12: return keychain::ImportFormat::Pkcs12;
    default: return keychain::ImportFormat::Unknown;
  }
}

// Decodes, asking for the passphrase in a secure entry when the data needs one and the caller
// said so; nothing is stored.
keychain::Result<std::vector<keychain::DecodedItem>> decodeAsking(
    std::span<const std::uint8_t> data, std::int32_t format, const ImportParameters& parameters) {
  auto decoded = keychain::decodeImportData(data, formatOf(format), parameters.passphrase);
  // Only a missing passphrase leads to the prompt. Other failures, such as a wrong passphrase, go
  // straight back to the caller, as does a success.
  if (decoded || decoded.error().status != KeychainStatus::InteractionNotAllowed ||
      !parameters.promptForPassphrase) {
    return decoded;
  }
  // With interaction turned off the first error is returned as it is, so the caller still sees
  // InteractionNotAllowed.
  if (!userInteractionAllowed()) return decoded;
  qb::platform::alerts::SecretRequest request{"Quorbis", std::string(kPassphrasePrompt)};
  std::optional<std::string> secret = qb::platform::alerts::alertService().askSecret(request);
  // A dismissed prompt gives the same status as a forbidden one, and ImportKeychainData maps both
  // to the user interaction error.
  if (!secret) {
    return keychain::keychainError(KeychainStatus::InteractionNotAllowed,
                                   "nobody entered the passphrase");
  }
  // There is one retry and no loop: if the entered passphrase does not work either, the decoder's
  // error is the final answer.
  auto again = keychain::decodeImportData(data, formatOf(format), secret);
  // The result is kept in a variable so that the entered passphrase can be wiped before returning,
  // whether or not the decoding worked.
  keychain::wipeSecret(*secret);
  return again;
}

// The importer: decodes the data and, with a keychain, stores it there in one step.
keychain::Result<std::vector<ImportItem>> importData(keychain::Keychain* target,
                                                     std::span<const std::uint8_t> data,
                                                     std::int32_t format,
                                                     const ImportParameters& parameters) {
  auto decoded = decodeAsking(data, format, parameters);
  if (!decoded) return Unexpected(decoded.error());
  std::vector<ImportItem> items;
  // Without a keychain this is a plain decode: the items come back without references and the
  // access and key options are not used.
  if (target == nullptr) {
    for (const auto& item : *decoded) items.push_back(fromDecoded(item));
    return items;
  }
  keychain::StoreOptions options;
  options.access = parameters.access;
  options.sensitive = true;
  // Both flags are needed, so data that is not PKCS#12 never stores an extractable key, whatever
  // the access bits say.
  options.extractable = parameters.pkcs12KeyAttributes && parameters.extractable;
  // All decoded items go to the store in one call. A duplicate comes back here as an error,
  // without any items, and ImportKeychainData has to find the existing ones itself.
  auto stored = target->store(*decoded, options);
  if (!stored) return Unexpected(stored.error());
  for (const auto& item : *stored) items.push_back(fromStored(item));
  return items;
}

// Builds an access object with an empty application list and then loosens its decrypt entry. If
// there is no such entry, the object is returned unloosened and the problem is only logged.
keychain::AccessObject allowAllAccess() {
  keychain::AccessObject access = keychain::AccessObject::create(std::string(kAccessTitle), {});
  const auto decrypt = access.entriesFor(keychain::kAuthorizationDecrypt);
  if (decrypt.empty()) {
    logMessage(LogLevel::Failure, "ImportKeychainData allow-all access has no decrypt entry");
    return access;
  }
  // Removing the list altogether is not the same as leaving it empty: no list stands for all
  // applications, an empty one names none.
  decrypt.front()->applications.reset();
  decrypt.front()->description = "Allow All";
  decrypt.front()->promptSelector = 0;
  return access;
}

// Turns the access bits into importer settings. Bit 8 wins over the application bits, and bit 16
// matters only for format 12. A null password asks for a prompt instead and leaves the access
// object unset.
ImportParameters parametersFor(std::int32_t format, const std::string* password,
                               std::uint32_t accessBits) {
  ImportParameters parameters;
  if (password != nullptr) {
    parameters.passphrase = *password;
    if ((accessBits & 8) != 0) {
      parameters.access = allowAllAccess();
    } else {
      // Bits that name no application are replaced by 0, which selects the default set. For
      // example, 16 has nothing in common with 1 | 2 | 4 | 32 = 39 and is passed as 0, while 20
      // (16 | 4) is passed unchanged.
      parameters.access = SetImportKeychainAccessList((accessBits & (1 | 2 | 4 | 32)) != 0
                                                          ? accessBits
                                                          : 0);
    }
  } else {
    parameters.promptForPassphrase = true;
  }
  if (format == 12) {
    parameters.pkcs12KeyAttributes = true;
    if ((accessBits & 16) != 0) {
      logMessage(LogLevel::Debug, "ImportKeychainData setting explicit extractable flag");
      parameters.extractable = true;
    }
  }
  return parameters;
}

}  // namespace

// The exchange sets the new value and returns the old one in a single step, so a caller can
// restore the earlier setting afterwards.
bool setUserInteractionAllowed(bool allowed) { return gUserInteractionAllowed.exchange(allowed); }
bool userInteractionAllowed() { return gUserInteractionAllowed.load(); }

keychain::Result<std::shared_ptr<keychain::Keychain>> defaultKeychain(
    bool isSystem, const std::optional<std::string>& userGUID) {
  auto location = defaultKeychainLocation(isSystem, userGUID);
  if (!location) return Unexpected(location.error());
  // The second argument lets the keychain be created. Callers that must not create one use
  // defaultKeychainLocation and open it themselves, as QB_CopyKeychainItems does.
  return keychain::Keychain::open(*location, true);
}

// For the device the GUID is ignored. For a user it is looked up in the directory, because the
// location needs the home folder, the user ID and the primary group.
keychain::Result<keychain::KeychainLocation> defaultKeychainLocation(
    bool isSystem, const std::optional<std::string>& userGUID) {
  if (isSystem) return keychain::Keychain::systemLocation();
  if (!userGUID) return keychain::keychainError(KeychainStatus::NotFound, "no user given");
  auto user = qb::platform::userDirectory().userWithGeneratedUID(
      *userGUID, qb::platform::DirectoryScope::Search);
  // The lookup has two levels: an error here means the directory could not be read, while an empty
  // value below means it was read and holds no such user. They give Io and NotFound, so callers
  // can tell them apart.
  if (!user) {
    return keychain::keychainError(KeychainStatus::Io,
                                   "the user directory cannot be read: " + user.error().message());
  }
  if (!*user || (*user)->homeDirectory.empty()) {
    return keychain::keychainError(KeychainStatus::NotFound,
                                   "no user with the GUID " + *userGUID + " and a home folder");
  }
  return keychain::Keychain::userLocation((*user)->homeDirectory, (*user)->uid,
                                          (*user)->primaryGroup);
}

// The match is exact. 0 marks a type that is not a certificate payload, and ImportCertsToKeychain
// skips such payloads.
std::int32_t CertTypeFormat(std::string_view payloadType) {
  if (payloadType == "com.zorvane.security.pkcs12") return 12;
  if (payloadType == "com.zorvane.security.root" || payloadType == "com.zorvane.security.pkcs1" ||
      payloadType == "com.zorvane.security.pem") {
    return 9;
  }
  return 0;
}

// Looks for a certificate already in the given keychains and returns it with its stored reference.
// Issuer and serial number together identify a certificate, so its other contents are not
// compared. A null certificate gives no result.
std::optional<ImportItem> CopyDuplicateCert(const std::vector<keychain::Keychain*>& keychains,
                                            const cms::Certificate* certificate) {
  if (certificate == nullptr) return std::nullopt;
  const auto issuer = keychain::normalizedIssuer(*certificate);
  const auto serial = keychain::serialNumber(*certificate);
  std::vector<keychain::ItemInfo> matches;
  for (keychain::Keychain* keychain : keychains) {
    // Null keychains are passed over, so ImportKeychainData may hand on a keychain that is not
    // set.
    if (keychain == nullptr) continue;
    auto found = keychain->findCertificates(issuer, serial);
    if (!found) {
      logMessage(LogLevel::Failure, "CopyDuplicateCert query failed: %s",
                 found.error().message.c_str());
      // A failed query does not stop the search; the remaining keychains may still hold the
      // certificate.
      continue;
    }
    for (auto& match : *found) matches.push_back(std::move(match));
  }
  if (matches.empty()) {
    logMessage(LogLevel::Debug, "CopyDuplicateCert didn't find any results");
    return std::nullopt;
  }
  if (matches.size() > 1) {
    logMessage(LogLevel::Failure,
               "CopyDuplicateCert found more than 1 item when it should have been only 1");
  }
  // With several matches the first is used, so the order of the keychains decides. Only the
  // certificate part is filled in; the key fields stay empty.
  ImportItem item;
  item.kind = ItemKind::Certificate;
  item.certificate = matches.front().certificate;
  item.certificateRef = matches.front().ref;
  return item;
}

// Decodes without storing and appends to items, which is not cleared first. An identity is split
// into a certificate and a private key, so callers meet only those two kinds.
std::int32_t GetKeychainInfoFromData(std::span<const std::uint8_t> data,
                                     const std::string* fileName, std::int32_t format,
                                     const std::string* password, std::vector<ImportItem>* items) {
  (void)fileName;
  // Empty data counts as success with nothing found, not as a decoding error.
  if (data.empty()) return 0;
  // promptForPassphrase stays false, so this decode never asks the user for anything.
  ImportParameters parameters;
  if (password != nullptr) parameters.passphrase = *password;
  auto imported = importData(nullptr, data, format, parameters);
  if (!imported) {
    logMessage(LogLevel::Failure, "GetKeychainInfoFromData unable to import data status = %d (%s)",
               -1, imported.error().message.c_str());
    return -1;
  }
  for (std::size_t i = 0; i < imported->size(); ++i) {
    const ImportItem& item = (*imported)[i];
    switch (item.kind) {
      case ItemKind::Identity: {
        logMessage(LogLevel::Debug,
                   "GetKeychainInfoFromData found identity, but wasn't expecting to get it");
        ImportItem certificate;
        certificate.kind = ItemKind::Certificate;
        certificate.certificate = item.certificate;
        ImportItem key;
        key.kind = ItemKind::PrivateKey;
        key.hasKey = true;
        if (items != nullptr) {
          // The certificate goes in before its key, and neither carries a reference, since nothing
          // was stored.
          items->push_back(std::move(certificate));
          items->push_back(std::move(key));
        }
        break;
      }
      case ItemKind::Certificate:
      case ItemKind::PrivateKey:
        if (items != nullptr) items->push_back(item);
        break;
    }
  }
  return 0;
}

// Finds what the store refused to add again. Only certificates are looked up; private keys are
// passed over. An identity that is already stored therefore comes back as a plain certificate
// item, and ImportKeychainData lists it under "Certificate" and not "IdentityCertificate". On a
// decoding failure items is left as it was.
void HandleDuplicateImportItem(std::span<const std::uint8_t> data, const std::string* fileName,
                               std::int32_t format, const std::string* password,
                               keychain::Keychain* keychain, std::vector<ImportItem>* items) {
  std::vector<ImportItem> decoded;
  const std::int32_t status = GetKeychainInfoFromData(data, fileName, format, password, &decoded);
  if (status != 0) {
    logMessage(LogLevel::Failure, "HandleDuplicateImportItem ImportToLocalKeychain returned: %d",
               status);
    return;
  }
  for (const ImportItem& item : decoded) {
    if (item.kind == ItemKind::Certificate) {
      auto copy = CopyDuplicateCert({keychain}, item.certificate ? &*item.certificate : nullptr);
      if (copy) {
        if (items != nullptr) items->push_back(std::move(*copy));
      } else {
        logMessage(LogLevel::Debug, "HandleDuplicateImportItem no match for this cert item");
      }
    } else if (item.kind == ItemKind::Identity) {
      logMessage(LogLevel::Debug, "HandleDuplicateImportItem cant handle duplicate identities");
    }
  }
}

// Imports one blob and describes the result in dictionary and identity, which are optional and
// written only when there is something to report. A return of 0 therefore does not mean that they
// were filled.
std::int32_t ImportKeychainData(keychain::Keychain* keychain, std::span<const std::uint8_t> data,
                                std::string_view payloadType, const std::string* fileName,
                                const std::string* password, const std::string* payloadUUID,
                                std::uint32_t accessBits,
                                std::optional<plist::Dictionary>* dictionary,
                                std::optional<ImportItem>* identity) {
  const std::int32_t format = CertTypeFormat(payloadType);
  const ImportParameters parameters = parametersFor(format, password, accessBits);
  if (format == 0) {
    logMessage(LogLevel::Failure, "ImportKeychainData import data is of unknown format");
  }
  // The import carries on as a plain decode. A certificate then has no reference and the lookup
  // skips the null keychain, so it adds nothing to the result.
  if (keychain == nullptr) {
    logMessage(LogLevel::Failure,
               "ImportKeychainData keychain appears to not be set therefore no items will be "
               "imported.");
  }
  logMessage(LogLevel::Debug, "ImportKeychainData format = %d", format);

  std::vector<ImportItem> items;
  auto imported = importData(keychain, data, format, parameters);
  if (imported) {
    items = std::move(*imported);
  } else {
    const keychain::KeychainError& failure = imported.error();
    logMessage(LogLevel::Failure, "ImportKeychainData import failed: %s (%s)",
               std::string(keychain::statusName(failure.status)).c_str(), failure.message.c_str());
    // The caller gets separate codes for a passphrase that could not be asked for and for one that
    // is wrong. Duplicate is the one status that leaves the switch and goes on, with the existing
    // items in place of the new ones.
    switch (failure.status) {
      case KeychainStatus::InteractionNotAllowed:
        return kProfilePluginErrorDomain_CertificateUserInteractionError;
      case KeychainStatus::BadPassphrase:
        return kProfilePluginErrorDomain_CertificatePasswordError;
      case KeychainStatus::Duplicate:
        HandleDuplicateImportItem(data, fileName, format, password, keychain, &items);
        logMessage(LogLevel::Debug, "ImportKeychainData found %zu existing items", items.size());
        break;
      default:
        return kProfilePluginErrorDomain_CertificateImportError;
    }
  }
  if (items.empty()) {
    logMessage(LogLevel::Failure, "ImportKeychainData no keychain items were found");
    return 0;
  }

  plist::Dictionary result;
  plist::Array certificates;
  std::optional<ImportItem> lastIdentity;
  for (const ImportItem& item : items) {
    if (item.kind == ItemKind::Certificate) {
      std::optional<keychain::PersistentRef> ref = item.certificateRef;
      // The store may return a certificate without a reference; the keychain is then searched for
      // it once more before it is left out.
      if (!ref) {
        logMessage(LogLevel::Failure, "ImportKeychainData unable to create a persistent reference");
        auto copy = CopyDuplicateCert({keychain}, item.certificate ? &*item.certificate : nullptr);
        logMessage(LogLevel::Debug, "ImportKeychainData Duplicate cert found: %s",
                   copy ? "YES" : "no");
        if (copy) ref = copy->certificateRef;
      }
      if (ref) certificates.emplace_back(dataOf(*ref));
    } else if (item.kind == ItemKind::Identity) {
      if (item.certificateRef) {
        result.set("IdentityCertificate", dataOf(*item.certificateRef));
      } else {
        logMessage(LogLevel::Failure,
                   "ImportKeychainData unable to create the identity certificate's reference");
      }
      if (item.keyRef) {
        result.set("IdentityPrivateKey", dataOf(*item.keyRef));
      } else {
        logMessage(LogLevel::Failure,
                   "ImportKeychainData unable to create the identity key's reference");
      }
      // The result has one place for an identity, so with several in the data the last one is
      // handed out.
      lastIdentity = item;
    }
  }
  if (!certificates.empty()) result.set("Certificate", std::move(certificates));
  // The UUID is added only to a result that already holds a reference. Otherwise it would make the
  // dictionary non-empty and the caller would take it for an import that found something.
  if (payloadUUID != nullptr && !result.empty()) result.set("PayloadUUID", *payloadUUID);
  if (identity != nullptr && lastIdentity) {
    logMessage(LogLevel::Debug, "ImportKeychainData will return identity");
    *identity = std::move(lastIdentity);
  }
  if (dictionary != nullptr && !result.empty()) *dictionary = std::move(result);
  return 0;
}

// Takes the import arguments out of a payload. The file name, password and UUID are optional and
// passed on as null when absent; PayloadContent must be present, be data and not be empty.
std::int32_t ImportKeychainPayload(keychain::Keychain* keychain, const plist::Dictionary& payload,
                                   std::string_view payloadType, std::uint32_t accessBits,
                                   std::optional<plist::Dictionary>* dictionary,
                                   std::optional<ImportItem>* identity) {
  const std::string* fileName = payload.getString("PayloadCertificateFileName");
  if (fileName != nullptr) {
    logMessage(LogLevel::Debug, "ImportKeychainPayload file name = %s", fileName->c_str());
  }
  const std::string* password = payload.getString("Password");
  const std::string* uuid = payload.getString("PayloadUUID");
  const plist::Value* content = payload.find("PayloadContent");
  // The type is checked before the size because asData returns null for other types, and the next
  // test dereferences it.
  if (content != nullptr && content->asData() == nullptr) {
    logMessage(LogLevel::Failure, "ImportKeychainPayload PayloadContent is wrong class");
    return kStatusBadArgument;
  }
  if (content == nullptr || content->asData()->empty()) {
    logMessage(LogLevel::Failure, "ImportKeychainPayload No 'PayloadContent' found");
    return kStatusBadArgument;
  }
  const plist::Data& bytes = *content->asData();
  return ImportKeychainData(keychain, std::span(bytes.data(), bytes.size()), payloadType, fileName,
                            password, uuid, accessBits, dictionary, identity);
}

std::optional<JXError> ImportCertsToKeychain(const std::vector<plist::Dictionary>& payloads,
                                             bool isSystem,
                                             const std::optional<std::string>& userGUID,
                                             std::uint32_t accessBits,
                                             std::optional<plist::Array>* references) {
  // Cleared before anything can fail, so an earlier result in the caller's variable is not
  // mistaken for this one.
  if (references != nullptr) references->reset();
  if (payloads.empty()) return std::nullopt;
  // The keychain is chosen per call rather than by a process-wide domain switch, so two imports
  // in one process cannot see each other's choice.
  auto keychain = defaultKeychain(isSystem, userGUID);
  if (!keychain) {
    logMessage(LogLevel::Failure, "ImportCertsToKeychain no default keychain: %s",
               keychain.error().message.c_str());
    // The caller gets one fixed code for each failure to open the keychain; the actual reason goes
    // only to the log.
    return pluginError(kNoDefaultKeychain);
  }
  plist::Array found;
  std::int32_t status = 0;
  for (const plist::Dictionary& payload : payloads) {
    const std::string* type = payload.getString("PayloadType");
    if (type == nullptr || CertTypeFormat(*type) == 0) continue;
    // A fresh copy for each payload keeps one payload's allow-all flag from reaching the next.
    // With accessBits 4 and the flag set, bits becomes 12, and parametersFor then takes the
    // allow-all branch.
    std::uint32_t bits = accessBits;
    const plist::Value* allowAll = payload.find("AllowAllAppsAccess");
    if (allowAll != nullptr && allowAll->asBoolean() != nullptr && *allowAll->asBoolean()) bits |= 8;
    std::optional<plist::Dictionary> dictionary;
    status = ImportKeychainPayload(keychain->get(), payload, *type, bits, &dictionary, nullptr);
    // Payloads that were skipped or gave no references add no entry, so positions in found do not
    // match positions in payloads.
    if (dictionary) found.emplace_back(std::move(*dictionary));
  }
  if (status != 0) {
    logMessage(LogLevel::Failure, "ImportCertsToKeychain import failed with status %d", status);
    return pluginError(status);
  }
  if (references != nullptr) *references = std::move(found);
  return std::nullopt;
}

}  // namespace qb::credentials

// Imports one payload and returns its dictionary of references. An empty result can mean a failure
// or that nothing was found; error tells which. A null or empty payload returns before error is
// touched.
std::optional<qb::plist::Dictionary> QB_ImportCertificatesForPayload(
    const std::optional<std::string>& user, const std::shared_ptr<QBProfile>& profile,
    const qb::plist::Dictionary* payload, std::optional<JXError>* error) {
  using namespace qb;
  if (payload == nullptr || payload->empty()) return std::nullopt;
  // Without a profile the bits are 0, which selects the default applications.
  const std::uint32_t bits = profile ? profile->accessBitFlagsForProfile() : 0;
  const bool isSystem = !user || *user == kQBComputerLevel;
  logMessage(LogLevel::Debug, "QB_ImportCertificatesForPayload isSystem = %d", isSystem ? 1 : 0);
  std::optional<plist::Array> references;
  std::optional<JXError> failure =
      credentials::ImportCertsToKeychain({*payload}, isSystem, user, bits, &references);
  if (!failure && references) {
    logMessage(LogLevel::Debug, "QB_ImportCertificatesForPayload imported %zu payloads",
               references->size());
  }
  // Assigned on success too, which clears an error left from an earlier call.
  if (error != nullptr) *error = failure;
  if (!references || references->empty()) return std::nullopt;
  if (references->size() > 1) {
    logMessage(LogLevel::Failure, "importCertsToKeychain returned %lu items. Expect only 1.",
               static_cast<unsigned long>(references->size()));
  }
  // The dictionary is copied out because first points into references, which ends with this
  // function.
  const plist::Dictionary* first = references->front().asDictionary();
  return first != nullptr ? std::optional<plist::Dictionary>(*first) : std::nullopt;
}
