// The keychain: a store of certificates and private keys for one owner (the system or one user),
// with persistent references, access lists and sealed keys.
//
// A keychain is a folder holding two files: "<name>.sqlite", the items, and "<name>.key", the
// keychain's key-encryption key (32 random bytes). Both belong to the keychain's owner and are
// closed to everyone else (0600); a file that is not is refused, never repaired, so a keychain
// somebody else could read or swap is not used. A database that does not open is reported as
// corrupt and left as it is: nothing is ever created over an existing file.
//
// Private keys are stored sealed (AES-256-GCM under the key-encryption key, bound to the keychain
// and the item's reference, so a sealed key copied onto another row or into another keychain does
// not open). The database alone holds no key bytes.
//
// What this protects: a keychain file of one user from other users (the files' owner and mode),
// the keys from anybody who only gets the database (a backup, a copy), and a key's use from other
// programs of the same user that go through this library (the access list, with a confirmation
// for a program not on it). What it cannot protect: the owner, or the super-user, reading both
// files directly; a program of the same user that reads the files itself is not stopped by an
// access list.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/RecipientIdentitySource.h"
#include "platform/keychain/KeychainAccess.h"
#include "platform/keychain/KeychainTypes.h"

namespace qb::platform::keychain {

/// One stored item as it is described to callers: never key material.
struct ItemInfo {
  PersistentRef ref;
  ItemKind kind = ItemKind::Certificate;
  std::string label;
  /// SHA-256 of the certificate's DER, or of the key's public part, as lower-case hex.
  std::string fingerprint;
  /// SHA-1 of the public key, which pairs a certificate with its private key.
  std::vector<std::uint8_t> publicKeyHash;
  /// The certificate (certificates only).
  std::optional<cms::Certificate> certificate;
  bool extractable = false;
  bool sensitive = true;
  std::optional<AccessObject> access;
};

/// What an import stored (or found, without a target keychain): identities as their certificate
/// and key together, everything else alone.
struct ImportedItem {
  ItemKind kind = ItemKind::Certificate;
  std::optional<ItemInfo> certificate;  ///< for certificates and identities
  std::optional<ItemInfo> key;          ///< for keys and identities
};

struct StoreOptions {
  /// The access object the stored keys get; the keychain's default access when none.
  std::optional<AccessObject> access;
  bool extractable = false;
  bool sensitive = true;
};

struct KeychainLocation {
  std::string folder;  ///< a real path (already under the file-system root)
  std::string name;    ///< the file names' stem: "System", "login"
  uid_t owner = 0;
  gid_t group = 0;
  /// The folder from which down everything belongs to the owner (a user's home); empty for the
  /// system keychain. Below it the layer works with the owner's file rights only, so a link the
  /// owner planted there cannot make a privileged caller create or write anything elsewhere.
  std::string ownerFolder;
};

/// The largest database a keychain holds, and the most items: far beyond what profiles install,
/// small enough that a runaway import cannot fill the disk.
inline constexpr std::size_t kMaxKeychainItems = 10000;

class Keychain {
 public:
  /// Opens the keychain at `location`, creating its folder (0700) and files when `create` is set
  /// and none are there. Refuses (WrongOwnership) files or a folder of another owner or open to
  /// others, and (Corrupt) a database that does not open or a missing key file beside an existing
  /// database.
  static Result<std::shared_ptr<Keychain>> open(const KeychainLocation& location, bool create);

  /// The system keychain: "/var/db/Quorbis/Keychains/System" under the file-system root, owned by
  /// the super-user.
  static KeychainLocation systemLocation();
  /// A user's default keychain: "<home>/.local/share/quorbis/keychains/login" under the root.
  static KeychainLocation userLocation(const std::string& homeDirectory, uid_t uid, gid_t gid);

  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  const KeychainLocation& location() const;
  /// The database file's path.
  std::string databasePath() const;

  /// Stores what `decoded` holds in one transaction: all of it, or nothing. When any certificate
  /// or key is already there, nothing is stored and the answer is Duplicate.
  Result<std::vector<ImportedItem>> store(const std::vector<DecodedItem>& decoded,
                                          const StoreOptions& options);

  /// The item a reference names; NotFound for a reference of another keychain or of an item that
  /// was deleted.
  Result<ItemInfo> item(std::span<const std::uint8_t> ref) const;
  /// Every item, oldest first.
  Result<std::vector<ItemInfo>> items() const;
  /// Certificates with this issuer (DER of the normalized name) and serial number (DER content).
  Result<std::vector<ItemInfo>> findCertificates(std::span<const std::uint8_t> issuer,
                                                 std::span<const std::uint8_t> serial) const;
  /// Removes the item; false when no such item is there. Its reference is never used again.
  Result<bool> remove(std::span<const std::uint8_t> ref);

  /// The private key behind `ref`, for use inside this library (signing, decrypting): the access
  /// list's decrypt entry is checked against the calling program first (see KeychainAccess.h).
  Result<cms::PrivateKey> useKey(std::span<const std::uint8_t> ref, std::string_view purpose);
  /// The key's PKCS#8 DER, after the same access check, only for a key stored as extractable
  /// (NotExtractable otherwise). A sensitive key leaves only wrapped: encrypted under
  /// `passphrase` (AES-256-CBC, PBKDF2), and not at all without one.
  Result<std::vector<std::uint8_t>> exportKey(std::span<const std::uint8_t> ref,
                                              const std::optional<std::string>& passphrase);

  /// Every identity (a certificate with its key in this keychain) whose key the calling program
  /// may use; the ones it may not are listed as refused.
  cms::IdentityList identities(std::string_view purpose);
  /// As above, for the certificates `wanted` accepts only: no other key is checked or unsealed.
  cms::IdentityList identities(std::string_view purpose,
                               const std::function<bool(const cms::Certificate&)>& wanted);

  /// SQLite's integrity check: "ok" for a sound database.
  Result<std::string> integrityCheck() const;

  struct State;

 private:
  explicit Keychain(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Identities from keychains (the system's, and any others given), for decrypting content
/// addressed to this machine or user; a keychain that is not there adds nothing.
class KeychainIdentitySource final : public cms::RecipientIdentitySource {
 public:
  explicit KeychainIdentitySource(std::vector<KeychainLocation> locations);
  Expected<cms::IdentityList, cms::CmsError> identities() const override;
  Expected<cms::IdentityList, cms::CmsError> identitiesFor(
      const std::function<bool(const cms::Certificate&)>& wanted) const override;

 private:
  std::vector<KeychainLocation> locations_;
};

}  // namespace qb::platform::keychain
