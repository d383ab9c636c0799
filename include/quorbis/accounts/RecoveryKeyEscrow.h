/// \file Recovery-key escrow: whether the disk-encryption recovery key goes to a management
/// server instead of being shown, and handing the key over for that. The tools interface owns
/// the escrow; without its operations the answer is mode 2 (not redirected) with the error
/// ("Quorbis", -99).
///
/// Redirection modes, as the tools interface reports them:
///   0  redirected: an installed disk-encryption escrow payload names the certificate the key is
///      encrypted to; the location describes where it goes
///   1  an escrow payload is installed but its certificate cannot be used: the key can be neither
///      escrowed nor, as the payload asks, kept from the user (the error says why)
///   2  not redirected (no escrow payload; also what is reported when nobody can answer)
#pragma once

#include <quorbis/foundation/Export.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <optional>

inline constexpr std::int64_t kQBFDEPRKRedirected = 0;
inline constexpr std::int64_t kQBFDEPRKRedirectionUnusable = 1;
inline constexpr std::int64_t kQBFDEPRKNotRedirected = 2;

/// The redirection mode; `outLocation` and `outError` (each optional) are set to none first and
/// then filled by the tools interface.
QB_EXPORT std::int64_t QB_FDEGetPRKEscrowRedirectionInfo(
    std::optional<qb::plist::Value>* QB_NULLABLE outLocation,
    std::optional<JXError>* QB_NULLABLE outError);

/// Hands `value` (the recovery key) to the tools interface for escrow: none on success. The value
/// is never logged or stored by the library.
QB_EXPORT std::optional<JXError> QB_FDESavePRKForEscrow(const qb::plist::Value& value);

/// The pre-boot escrow information
/// ("/var/db/Quorbis/Settings/com.zorvane.security.FDERecoveryKeyEscrow.EFI.plist"), or none when
/// the file is missing, unreadable or no dictionary.
QB_EXPORT std::optional<qb::plist::Dictionary> QB_FDEPRKEscrowRedirectionInfoForEFI();
