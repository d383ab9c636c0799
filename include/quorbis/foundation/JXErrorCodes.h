/// \file The library's error domains and the codes of its message table.
///
/// Each enumerator is named by the message key of its code, so `MakeErrDict` and the message
/// tables agree by construction. Codes the library raises without a message of their own (such as
/// -216 and -300) have no enumerator and print as "Error = <code>".
#pragma once

#include <cstdint>
#include <string_view>

namespace qb {

inline constexpr std::string_view kProfileErrorDomain = "QBProfile";
inline constexpr std::string_view kProfileManagerErrorDomain = "QBProfileManager";
inline constexpr std::string_view kConfigProfilePluginDomain = "ConfigProfilePluginDomain";
inline constexpr std::string_view kQuorbisErrorDomain = "Quorbis";
inline constexpr std::string_view kProvisioningProfilesErrorDomain = "ProvisioningProfiles";
/// Platform statuses passed through unchanged; -128 is a cancelled authorization.
inline constexpr std::string_view kHXOSStatusErrorDomain = "HXOSStatusErrorDomain";

enum ProfileErrorCode : std::int32_t {
  kQBProfileError_UnsupportedProfileFormat = -100,
  kQBProfileError_SignatureInvalid = -101,
  kQBProfileError_InternalError = -102,
  kQBProfileError_BadDataError = -103,
  kQBProfileError_CantDecryptProfile = -104,
};

enum ProfileManagerErrorCode : std::int32_t {
  kQBProfileManagerError_EmptyProfile = -200,
  kQBProfileManagerError_ProfileNotValidated = -201,
  kQBProfileManagerError_NoUserUUIDFound = -202,
  kQBProfileManagerError_UnableToInstallProfile = -203,
  kQBProfileManagerError_UnableToRemoveProfile = -204,
  kQBProfileManagerError_UnableToLocateProfile = -205,
  kQBProfileManagerError_InternalError = -206,
  kQBProfileManagerError_InvalidData = -207,
  kQBProfileManagerError_UserNotAllowed = -208,
  kQBProfileManagerError_ProfileIsComputer = -209,
  kQBProfileManagerError_ProvisioningProfileExpired = -211,
  kQBProfileManagerError_DeviceNotProvisionedByProfile = -212,
  kQBProfileManagerError_InvalidProvisioningProfileSignature = -213,
  kQBProfileManagerError_WrongProvisioningProfilePlatform = -214,
  kQBProfileManagerError_NoDevicesProvisionedByProfile = -215,
  kQBProfileManagerError_UnableToObtainDeviceIdentity = -220,
  kQBProfileManagerError_ProfileRemovalDateHasPassed = -221,
};

enum ProfilePluginErrorCode : std::int32_t {
  kProfilePluginErrorDomain_KeychainUnlockError = -301,
  kProfilePluginErrorDomain_CertificateImportError = -303,
  kProfilePluginErrorDomain_CertificateImportDupeError = -304,
  kProfilePluginErrorDomain_PluginInstallFailed = -305,  ///< takes one argument
  kProfilePluginErrorDomain_PluginPayloadIncompleteError = -307,
  kProfilePluginErrorDomain_PluginPayloadNotValidError = -308,
  kProfilePluginErrorDomain_PluginPayloadNotRemovableError = -310,
  kProfilePluginErrorDomain_PlugOperationNotAllowedOnUser = -314,
  kProfilePluginErrorDomain_PluginPayloadDoesntSupportType = -316,  ///< takes one argument
  kProfilePluginErrorDomain_PluginRemoveFailedFromDomain = -318,    ///< takes one argument
  kProfilePluginErrorDomain_PluginInstallFailedReason = -319,       ///< takes two arguments
  kProfilePluginErrorDomain_PluginRemoveFailedReason = -320,        ///< takes two arguments
  kProfilePluginErrorDomain_AccountCreationTimeout = -321,
  kProfilePluginErrorDomain_AccountDeletionTimeout = -322,
  kProfilePluginErrorDomain_CertificatePasswordError = -323,
  kProfilePluginErrorDomain_CertificateUserInteractionError = -324,
};

/// Statuses the management agent answers with; callers receive them in the "QBProfileManager"
/// domain, and other parts use the same numbers for the same meanings.
enum AgentStatusCode : std::int32_t {
  kQBAgentStatus_Unimplemented = -4,
  kQBAgentStatus_StoreFailure = -36,
  kQBAgentStatus_BadRequest = -50,
  kQBAgentStatus_NotPermitted = -54,
  /// The agent holds as much memory as it lets requests in flight hold; the request was not read.
  kQBAgentStatus_Busy = -108,
};

/// The connection's statuses when a request to the agent could not be sent or its answer not
/// received; callers receive them in the "QBProfileManager" domain.
enum AgentTransportStatusCode : std::int32_t {
  kQBAgentTransport_InvalidDestination = 0x51420001,
  kQBAgentTransport_InvalidData = 0x51420002,
  kQBAgentTransport_InvalidHeader = 0x51420003,
  kQBAgentTransport_SendFailed = 0x51420010,
  kQBAgentTransport_ReceiveFailed = 0x51420020,
  kQBAgentTransport_ReceiveTooLarge = 0x51420021,
  kQBAgentTransport_ReceiveControlTruncated = 0x51420022,
};

}  // namespace qb
