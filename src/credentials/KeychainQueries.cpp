// Listing and deleting keychain items for callers of the public interface, and checking payload
// data before an installation.
#include <quorbis/credentials/KeychainImport.h>
#include <quorbis/foundation/JXErrorCodes.h>
#include <quorbis/profile/QBProfile.h>

#include "credentials/KeychainImport.h"
#include "foundation/log/Log.h"

namespace {

using namespace qb;
namespace keychain = qb::platform::keychain;

// Keeps the keychain's own message in the error, where the importer's pluginError builds its text
// from the code alone.
JXError keychainFailure(std::int32_t code, const keychain::KeychainError& error) {
  return JXError::JXErrorWithDomain(kConfigProfilePluginDomain, code, error.message, std::nullopt);
}

// No user and the computer level both mean the device keychain, the same test as in
// QB_ImportCertificatesForPayload.
bool isDevice(const std::optional<std::string>& user) {
  return !user || *user == kQBComputerLevel;
}

}  // namespace

// Returns how many items were removed. The first failure ends the loop without undoing earlier
// removals: if the second of three references fails, the first item is gone, the third is not
// tried and no count is returned.
std::optional<std::size_t> QB_DeleteKeychainItems(const std::optional<std::string>& user,
                                                  const std::vector<qb::plist::Data>& references,
                                                  std::optional<JXError>* error) {
  // This opens the keychain with creation allowed, so a delete can leave a new keychain behind
  // where there was none.
  auto keychain = credentials::defaultKeychain(isDevice(user), user);
  if (!keychain) {
    setError(error, keychainFailure(kProfilePluginErrorDomain_CertificateImportError,
                                    keychain.error()));
    return std::nullopt;
  }
  std::size_t removed = 0;
  for (const plist::Data& reference : references) {
    auto gone = (*keychain)->remove(std::span(reference.data(), reference.size()));
    if (!gone) {
      logMessage(LogLevel::Failure, "QB_DeleteKeychainItems cannot remove an item: %s",
                 gone.error().message.c_str());
      setError(error, keychainFailure(kProfilePluginErrorDomain_CertificateImportError,
                                      gone.error()));
      return std::nullopt;
    }
    // A removal can succeed without having removed anything. Such references are not counted, so
    // the total may be lower than the number passed in.
    if (*gone) ++removed;
  }
  return removed;
}

// Describes each item in a dictionary whose "Reference" is the form that QB_DeleteKeychainItems
// takes.
std::optional<qb::plist::Array> QB_CopyKeychainItems(const std::optional<std::string>& user,
                                                     std::optional<JXError>* error) {
  auto location = credentials::defaultKeychainLocation(isDevice(user), user);
  // A user who cannot be found is an error here, although its status is NotFound as well; only a
  // missing keychain below counts as an empty list.
  if (!location) {
    setError(error, keychainFailure(kProfilePluginErrorDomain_CertificateImportError,
                                    location.error()));
    return std::nullopt;
  }
  // Listing never creates a keychain.
  auto keychain = keychain::Keychain::open(*location, false);
  if (!keychain) {
    // A keychain that does not exist yet holds no items, so the caller gets an empty array and no
    // error.
    if (keychain.error().status == keychain::KeychainStatus::NotFound) return plist::Array{};
    setError(error, keychainFailure(kProfilePluginErrorDomain_CertificateImportError,
                                    keychain.error()));
    return std::nullopt;
  }
  auto items = (*keychain)->items();
  if (!items) {
    setError(error, keychainFailure(kProfilePluginErrorDomain_CertificateImportError,
                                    items.error()));
    return std::nullopt;
  }
  plist::Array out;
  for (const keychain::ItemInfo& item : *items) {
    plist::Dictionary entry;
    entry.set("Kind", std::string(keychain::kindName(item.kind)));
    entry.set("Label", item.label);
    entry.set("Fingerprint", item.fingerprint);
    entry.set("Reference", plist::Data(std::span(item.ref)));
    // Items with a certificate get its subject and serial number, the others the two key
    // attributes. Readers must expect either pair to be absent.
    if (item.certificate) {
      entry.set("Subject", item.certificate->subjectLine());
      entry.set("SerialNumber", keychain::hexOf(keychain::serialNumber(*item.certificate)));
    } else {
      entry.set("Extractable", item.extractable);
      entry.set("Sensitive", item.sensitive);
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

// Decodes the data as the import would, but stores nothing and never prompts. No value means no
// objection was found.
std::optional<JXError> QB_ValidateCertificatePayloadData(std::string_view payloadType,
                                                         const qb::plist::Data& data,
                                                         const std::optional<std::string>& password) {
  const std::int32_t format = credentials::CertTypeFormat(payloadType);
  // An unknown payload type is not refused here; it reaches the decoder as Unknown, which decides.
  auto decoded = keychain::decodeImportData(std::span(data.data(), data.size()),
                                            format == 12  ? keychain::ImportFormat::Pkcs12
                                            : format == 9 ? keychain::ImportFormat::X509
                                                          : keychain::ImportFormat::Unknown,
                                            password);
  if (decoded) return std::nullopt;
  // A wrong passphrase has its own code so that the caller can tell it from damaged data, and a
  // missing one is no objection at all.
  switch (decoded.error().status) {
    case keychain::KeychainStatus::BadPassphrase:
      return keychainFailure(kProfilePluginErrorDomain_CertificatePasswordError, decoded.error());
    case keychain::KeychainStatus::InteractionNotAllowed:
      // The installation will ask for the passphrase; the data itself is sound so far.
      return std::nullopt;
    default:
      return keychainFailure(kProfilePluginErrorDomain_CertificateImportError, decoded.error());
  }
}
