// The tools module's recovery-key escrow. An installed device profile with a disk-encryption
// escrow payload decides whether the recovery key is redirected and to which certificate:
//
//   PayloadType             "com.zorvane.security.FDERecoveryKeyEscrow"
//   Location                text telling the user where the key goes (required)
//   EncryptCertificate      the escrow certificate, DER or PEM data, or
//   EncryptCertPayloadUUID  the UUID of a payload of the same profile whose "PayloadContent"
//                           holds the certificate
//
// Modes (include/quorbis/accounts/RecoveryKeyEscrow.h): 0 redirected, with the location
// {"Location", "CertificateSubject", "ProfileIdentifier", "PayloadUUID", "EscrowFile"}; 1 a payload
// is installed but its certificate cannot be used (the error says why); 2 no escrow payload.
//
// Saving encrypts the caller's value to the escrow certificate (CMS EnvelopedData) and keeps only
// that envelope, in a file only the super-user can read, where the management client collects
// it: /var/db/Quorbis/Escrow/FDERecoveryKey.p7m. The value is never logged, printed or written
// in the clear. Errors (domain "ConfigProfilePluginDomain"): -54 the caller is not the
// super-user, -50 the value is not non-empty text or data, 1 no escrow payload is installed,
// 2 its certificate cannot be used, 3 the envelope could not be made or written.
#pragma once

#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class QBProfile;

namespace qb::tools {

inline constexpr std::string_view kFDEEscrowPayloadType =
    "com.zorvane.security.FDERecoveryKeyEscrow";
/// Relative to the file-system root.
inline constexpr std::string_view kFDEEscrowFolder = "var/db/Quorbis/Escrow";
inline constexpr std::string_view kFDEEscrowFileName = "FDERecoveryKey.p7m";

inline constexpr std::int64_t kEscrowNoPayload = 1;
inline constexpr std::int64_t kEscrowCertificateUnusable = 2;
inline constexpr std::int64_t kEscrowWriteFailed = 3;

/// The arrangement the device profiles ask for: mode, location and, for mode 1, the error.
struct EscrowRedirection {
  std::int64_t mode = 2;
  std::optional<plist::Dictionary> location;
  std::optional<JXError> error;
  std::vector<std::uint8_t> certificate;  ///< DER or PEM, for mode 0
};
EscrowRedirection escrowRedirection(const std::vector<std::shared_ptr<QBProfile>>& profiles);

/// The operations of the tools table, over the device profiles of the agent's store.
void fdeGetPRKRedirectionInfoMode(std::int64_t* mode, std::optional<plist::Value>* location,
                                  std::optional<JXError>* error);
bool fdeSavePRKForEscrow(const plist::Value& value, std::optional<JXError>* error);

}  // namespace qb::tools
