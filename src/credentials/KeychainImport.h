// Importing certificate payloads into a keychain, step by step: the pieces behind
// QB_ImportCertificatesForPayload.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/Keychain.h"

namespace qb::credentials {

namespace keychain = qb::platform::keychain;

inline constexpr std::string_view kPassphrasePrompt = "Enter your password:";

/// One item an import produced or found: stored items carry their references, decoded ones
/// (not in any keychain) do not.
struct ImportItem {
  keychain::ItemKind kind = keychain::ItemKind::Certificate;
  std::optional<qb::platform::cms::Certificate> certificate;
  std::optional<keychain::PersistentRef> certificateRef;
  std::optional<keychain::PersistentRef> keyRef;
  bool hasKey = false;
};

/// Where the keychain of the device or of a user (by GUID) is.
keychain::Result<keychain::KeychainLocation> defaultKeychainLocation(
    bool isSystem, const std::optional<std::string>& userGUID);
/// The keychain of the device or of a user (by GUID); created when it is not there yet.
keychain::Result<std::shared_ptr<keychain::Keychain>> defaultKeychain(
    bool isSystem, const std::optional<std::string>& userGUID);

/// Whether the importer may ask the user for a passphrase (process-wide; allowed unless turned
/// off). Returns the previous setting.
bool setUserInteractionAllowed(bool allowed);
bool userInteractionAllowed();

std::int32_t CertTypeFormat(std::string_view payloadType);

std::optional<JXError> ImportCertsToKeychain(const std::vector<plist::Dictionary>& payloads,
                                             bool isSystem,
                                             const std::optional<std::string>& userGUID,
                                             std::uint32_t accessBits,
                                             std::optional<plist::Array>* references);

std::int32_t ImportKeychainPayload(keychain::Keychain* keychain, const plist::Dictionary& payload,
                                   std::string_view payloadType, std::uint32_t accessBits,
                                   std::optional<plist::Dictionary>* dictionary,
                                   std::optional<ImportItem>* identity);

std::int32_t ImportKeychainData(keychain::Keychain* keychain, std::span<const std::uint8_t> data,
                                std::string_view payloadType, const std::string* fileName,
                                const std::string* password, const std::string* payloadUUID,
                                std::uint32_t accessBits,
                                std::optional<plist::Dictionary>* dictionary,
                                std::optional<ImportItem>* identity);

void HandleDuplicateImportItem(std::span<const std::uint8_t> data, const std::string* fileName,
                               std::int32_t format, const std::string* password,
                               keychain::Keychain* keychain, std::vector<ImportItem>* items);

std::optional<ImportItem> CopyDuplicateCert(const std::vector<keychain::Keychain*>& keychains,
                                            const qb::platform::cms::Certificate* certificate);

/// 0, -1 (the data does not decode) or -2 (an item of an unexpected kind).
std::int32_t GetKeychainInfoFromData(std::span<const std::uint8_t> data,
                                     const std::string* fileName, std::int32_t format,
                                     const std::string* password, std::vector<ImportItem>* items);

}  // namespace qb::credentials
