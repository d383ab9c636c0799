// The values the keychain layer speaks in: statuses, item kinds, references, and items decoded
// from import data before anything is stored.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/RecipientIdentitySource.h"

namespace qb::platform::keychain {

enum class KeychainStatus : std::uint8_t {
  NotFound,               ///< no such item, or no keychain there
  Duplicate,              ///< the item is already in the keychain
  Decode,                 ///< import data that is not a certificate, key or PKCS#12 archive
  TooLarge,               ///< more bytes or items than the bounds allow
  BadPassphrase,          ///< a PKCS#12 archive that does not verify with the passphrase
  InteractionNotAllowed,  ///< a passphrase was needed and nobody may be asked
  Cancelled,              ///< the user was asked and said no (or could not answer)
  AccessDenied,           ///< the calling program may not use the item
  NotExtractable,         ///< the key may only be used, not handed out
  WrongOwnership,         ///< a keychain file or folder of another owner, or open to others
  Corrupt,                ///< a database or key file that does not read as one
  Io,                     ///< the file system or SQLite failed
};

/// "not found", "duplicate item"...: short and stable, for messages and tests.
std::string_view statusName(KeychainStatus status);

struct KeychainError {
  KeychainStatus status;
  std::string message;
};

template <typename T>
using Result = Expected<T, KeychainError>;

inline Unexpected<KeychainError> keychainError(KeychainStatus status, std::string message) {
  return Unexpected(KeychainError{status, std::move(message)});
}

enum class ItemKind : std::uint8_t { Certificate = 1, PrivateKey = 2, Identity = 3 };
std::string_view kindName(ItemKind kind);

/// A persistent reference: opaque bytes that name one item of one keychain for good. They stay
/// valid across restarts and name nothing once the item is deleted; no later item gets them.
using PersistentRef = std::vector<std::uint8_t>;

/// The format hint of an import.
enum class ImportFormat : std::uint8_t {
  Unknown = 0,  ///< recognise the data by itself
  X509 = 9,     ///< a certificate: DER, PEM, or PEM with a key (PKCS#1 or PKCS#8)
  Pkcs12 = 12,  ///< a PKCS#12 archive
};

/// One item of import data, not stored anywhere.
struct DecodedItem {
  ItemKind kind = ItemKind::Certificate;
  std::optional<cms::Certificate> certificate;  ///< certificates and identities
  std::optional<cms::PrivateKey> key;           ///< keys and identities
  std::string label;                            ///< the PKCS#12 friendly name, else the CN
};

/// The most import data taken at once, and the most items it may yield: a payload carries one
/// certificate or one identity with its chain.
inline constexpr std::size_t kMaxImportBytes = 1024 * 1024;
inline constexpr std::size_t kMaxImportItems = 64;

/// Decodes import data: DER or PEM certificates (armour recognised from the data; a PEM file may
/// also hold private keys, PKCS#1 or PKCS#8, which pair with their certificates into identities),
/// or a PKCS#12 archive opened with `passphrase` (an archive without a passphrase is tried with
/// the empty one). BadPassphrase for an archive that does not verify; InteractionNotAllowed when
/// it needs a passphrase and none was given; Decode for anything else that is not import data;
/// TooLarge beyond the bounds.
Result<std::vector<DecodedItem>> decodeImportData(std::span<const std::uint8_t> bytes,
                                                  ImportFormat format,
                                                  const std::optional<std::string>& passphrase);

/// True when the data is a PKCS#12 archive (whatever its passphrase).
bool looksLikePkcs12(std::span<const std::uint8_t> bytes);

/// The DER of a certificate's normalized issuer name, and its serial number's content octets:
/// the pair that finds a certificate again.
std::vector<std::uint8_t> normalizedIssuer(const cms::Certificate& certificate);
std::vector<std::uint8_t> serialNumber(const cms::Certificate& certificate);
/// Overwrites a secret (a passphrase) in a way the compiler does not optimise away.
void wipeSecret(std::string& secret);

/// The certificate in PEM armour.
std::string certificatePem(const cms::Certificate& certificate);
/// Lower-case hex of `bytes`.
std::string hexOf(std::span<const std::uint8_t> bytes);
/// SHA-256 of the DER, lower-case hex.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace qb::platform::keychain
