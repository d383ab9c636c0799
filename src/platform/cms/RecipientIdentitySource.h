// Where the private keys for encrypted (EnvelopedData) content come from.
#pragma once

#include <quorbis/foundation/Expected.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cms/Certificate.h"
#include "platform/cms/CmsError.h"

namespace qb::platform::cms {

/// A private key, opaque above this layer. Copies share the key.
class PrivateKey {
 public:
  /// The first private key in PEM text (PKCS#8 or the traditional forms). Encrypted keys are
  /// refused rather than prompting for a passphrase.
  static Expected<PrivateKey, CmsError> fromPem(std::string_view pem);

  struct State;
  const State& state() const { return *state_; }
  explicit PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const State> state_;
};

/// A certificate with its private key: one recipient of encrypted content.
struct RecipientIdentity {
  Certificate certificate;
  PrivateKey key;
  std::string origin;  ///< where it came from (a file path), for messages
};

struct IdentityList {
  std::vector<RecipientIdentity> identities;
  /// One line per identity that was found but not used, saying why (unsafe permissions, no key,
  /// a key that does not belong to the certificate...).
  std::vector<std::string> refused;
};

/// The identities that may decrypt content addressed to this machine. The keychain implements it
/// too; this layer only asks.
class RecipientIdentitySource {
 public:
  virtual ~RecipientIdentitySource() = default;
  /// Every usable identity; an error only when the source itself cannot be read.
  virtual Expected<IdentityList, CmsError> identities() const = 0;
  /// The usable identities whose certificate `wanted` accepts. A source whose keys cost
  /// something to reach (a confirmation, unsealing) overrides it to reach only those.
  virtual Expected<IdentityList, CmsError> identitiesFor(
      const std::function<bool(const Certificate&)>& wanted) const {
    auto all = identities();
    if (!all) return all;
    IdentityList kept;
    kept.refused = std::move(all->refused);
    for (auto& identity : all->identities) {
      if (wanted(identity.certificate)) kept.identities.push_back(std::move(identity));
    }
    return kept;
  }
};

/// Identities kept as PEM files in a folder, each holding one certificate and its private key.
/// A file that anyone may read is refused, since its key is no longer private.
class FolderIdentitySource final : public RecipientIdentitySource {
 public:
  /// "/etc/quorbis/identities" under the file-system root.
  static std::string defaultFolder();

  explicit FolderIdentitySource(std::string folder = defaultFolder());
  /// A missing folder holds no identity; an unreadable one is an error.
  Expected<IdentityList, CmsError> identities() const override;

 private:
  std::string folder_;
};

/// The largest identity file read; a certificate and a key take a few KiB.
inline constexpr std::size_t kMaxIdentityFileBytes = 256 * 1024;

}  // namespace qb::platform::cms
