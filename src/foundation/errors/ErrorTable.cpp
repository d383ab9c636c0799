/*
 * Maps numeric error codes to the message key, domain and argument count needed to build their
 * texts. The data is one compile-time array, and both public functions read it: one hands out the
 * whole array as a view, the other searches it for a single code. Nothing is built at run time and
 * nothing changes afterwards, so calls need no set-up, order or lock. Pointers and views given out
 * stay valid for the life of the program, and callers own none of them.
 */
#include "foundation/errors/ErrorTable.h"

#include <quorbis/foundation/JXErrorCodes.h>

#include <algorithm>

namespace qb::detail {

namespace {

// The key is the enumerator's own name, so the two cannot drift apart.
#define QB_ERROR_ENTRY(name, domain, arguments) \
  ErrorCodeEntry { name, #name, domain, arguments }

// Each code should appear once: a second row with the same number would compile, but the search
// stops at the first. Row order has no other effect on it. The domain is written out per row and
// can't be derived from the prefix, since the kQBAgentStatus and kQBAgentTransport rows use
// kProfileManagerErrorDomain. The last number must match the placeholders of the message text: 2
// for the two "FailedReason" rows, 1 for three other plug-in rows, 0 elsewhere. Renaming an
// enumerator also changes its key, so the message tables must follow.
constexpr ErrorCodeEntry kErrorCodes[] = {
    QB_ERROR_ENTRY(kQBProfileError_UnsupportedProfileFormat, kProfileErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileError_SignatureInvalid, kProfileErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileError_InternalError, kProfileErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileError_BadDataError, kProfileErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileError_CantDecryptProfile, kProfileErrorDomain, 0),

    QB_ERROR_ENTRY(kQBProfileManagerError_EmptyProfile, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_ProfileNotValidated, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_NoUserUUIDFound, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_UnableToInstallProfile, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_UnableToRemoveProfile, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_UnableToLocateProfile, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_InternalError, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_InvalidData, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_UserNotAllowed, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_ProfileIsComputer, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_ProvisioningProfileExpired, kProfileManagerErrorDomain,
                   0),
    QB_ERROR_ENTRY(kQBProfileManagerError_DeviceNotProvisionedByProfile, kProfileManagerErrorDomain,
                   0),
    QB_ERROR_ENTRY(kQBProfileManagerError_InvalidProvisioningProfileSignature,
                   kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_WrongProvisioningProfilePlatform,
                   kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBProfileManagerError_NoDevicesProvisionedByProfile, kProfileManagerErrorDomain,
                   0),
    QB_ERROR_ENTRY(kQBProfileManagerError_UnableToObtainDeviceIdentity, kProfileManagerErrorDomain,
                   0),
    QB_ERROR_ENTRY(kQBProfileManagerError_ProfileRemovalDateHasPassed, kProfileManagerErrorDomain,
                   0),

    QB_ERROR_ENTRY(kProfilePluginErrorDomain_KeychainUnlockError, kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_CertificateImportError, kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_CertificateImportDupeError, kConfigProfilePluginDomain,
                   0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginInstallFailed, kConfigProfilePluginDomain, 1),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginPayloadIncompleteError,
                   kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginPayloadNotValidError, kConfigProfilePluginDomain,
                   0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginPayloadNotRemovableError,
                   kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser,
                   kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginPayloadDoesntSupportType,
                   kConfigProfilePluginDomain, 1),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginRemoveFailedFromDomain,
                   kConfigProfilePluginDomain, 1),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginInstallFailedReason, kConfigProfilePluginDomain,
                   2),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_PluginRemoveFailedReason, kConfigProfilePluginDomain,
                   2),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_AccountCreationTimeout, kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_AccountDeletionTimeout, kConfigProfilePluginDomain, 0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_CertificatePasswordError, kConfigProfilePluginDomain,
                   0),
    QB_ERROR_ENTRY(kProfilePluginErrorDomain_CertificateUserInteractionError,
                   kConfigProfilePluginDomain, 0),

    QB_ERROR_ENTRY(kQBAgentStatus_Unimplemented, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentStatus_StoreFailure, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentStatus_BadRequest, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentStatus_NotPermitted, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentStatus_Busy, kProfileManagerErrorDomain, 0),

    QB_ERROR_ENTRY(kQBAgentTransport_InvalidDestination, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_InvalidData, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_InvalidHeader, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_SendFailed, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_ReceiveFailed, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_ReceiveTooLarge, kProfileManagerErrorDomain, 0),
    QB_ERROR_ENTRY(kQBAgentTransport_ReceiveControlTruncated, kProfileManagerErrorDomain, 0),
};

#undef QB_ERROR_ENTRY

}  // namespace

// The span takes its length from the array type, so a new row shows up here without a count to
// update. It refers to the array itself and copies no entries.
std::span<const ErrorCodeEntry> errorCodeTable() { return kErrorCodes; }

// Scans the rows from the front, which costs at most one pass over a small array. The caller has
// to test the result for null before reading the key or the argument count.
const ErrorCodeEntry* findErrorCode(std::int32_t code) {
  // Over a plain array the search yields an ordinary pointer, so a hit can be returned as it is.
  // Only the number is compared, not the domain, so the codes have to be distinct across all
  // domains in the table.
  const auto* found =
      std::find_if(std::begin(kErrorCodes), std::end(kErrorCodes),
                   [code](const ErrorCodeEntry& entry) { return entry.code == code; });
  // A failed search gives the address one past the last row, which must not be read. Turning it
  // into null gives callers one plain test for a code that has no row.
  return found == std::end(kErrorCodes) ? nullptr : found;
}

}  // namespace qb::detail
