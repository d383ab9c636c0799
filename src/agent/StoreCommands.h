// The store commands of the management agent (StoreProtocol.h) and the other agent requests the
// library sends.
//
// Listings turn each returned record into a QBProfile (a record that does not make one is logged
// and skipped; the others keep the reply's order). Every call is synchronous on the caller's
// thread, finds the agent with GetZEVAgentPort (GetZEVAgentPortPrivileged for the passcode,
// cloud-configuration and skip requests), and logs as it goes; none takes a lock.
//
// Two faces: the core (namespace qb::agent) tells "nothing there" from "could not ask": every
// failure, a missing agent included, is an error. The MIG_ wrappers on top keep the readers'
// form, where an unreachable agent or a failed listing reads as nothing; whatever changes state
// uses the core.
//
// A missing string argument is `std::nullopt`.
#pragma once

#include <quorbis/foundation/Authorization.h>
#include <quorbis/foundation/Expected.h>
#include <quorbis/foundation/JXError.h>
#include <quorbis/foundation/PlistValue.h>
#include <quorbis/profile/QBProfile.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/StoreProtocol.h"
#include "platform/channel/Channel.h"

namespace qb::agent {

using OptionalString = std::optional<std::string_view>;
using ProfileList = std::vector<std::shared_ptr<QBProfile>>;
/// Receives the profiles of a listing one at a time.
using ProfileVisitor = std::function<void(std::shared_ptr<QBProfile>)>;

/// The profiles of a listing reply (a dictionary with "profilesarray", in any property-list form),
/// in reply order: each record through `initWithConfigurationProfileDictionary` and
/// `AddExtraProfileDictFieldsToQBProfile`; records that make no profile are logged as
/// "<prefix> convert to QBProfile failed err = <code>" and skipped. A reply without the array is
/// logged as "<prefix> <missingText>" and gives nothing.
ProfileList profilesFromListingReply(std::span<const std::uint8_t> reply, const char* prefix,
                                     const char* missingText);

// ----- the core

/// A store command's outcome. The error is in domain "QBProfileManager"; its code is the agent's
/// status, the reply status (AgentProtocol.h: -300 a reply without records, -308 the agent went
/// away), the transport status (platform/channel/Channel.h), or kAgentUnreachable.
template <typename T>
using StoreResult = Expected<T, JXError>;
/// The outcome of a command that answers with a status only.
using StoreDone = StoreResult<std::monostate>;

/// The code of the error when no agent answers the lookup: the transport's "no such endpoint".
inline constexpr std::int32_t kAgentUnreachable = platform::channel::kSendInvalidDestination;

/// True for an error that says the agent could not be reached or went away: no agent at the
/// lookup, a broken connection, an agent that left without answering.
bool isAgentUnavailable(const JXError& error);

/// The configuration profiles filed under `userGUID` (with `wantComputerProfiles`, the device's
/// too), as MIG_ProfilesForUserAsQBProfile sends and logs it. Empty only when the store holds
/// none; a listing the agent refused (non-zero status) or whose reply holds no records fails.
StoreResult<ProfileList> listProfilesForUser(OptionalString userGUID, bool wantComputerProfiles);
/// Every configuration profile the caller may read; as above.
StoreResult<ProfileList> listProfilesForAllUsers(bool wantComputerProfiles);
/// The two listings above, handing each profile to `visit` as the reply is read instead of
/// collecting them, so that a caller that uses each once never holds the whole store: the same
/// profiles in the same order, and the same failures; a refused listing visits nothing, and a
/// reply that breaks off fails after visiting the profiles before the break.
StoreDone visitProfilesForUser(OptionalString userGUID, bool wantComputerProfiles,
                               const ProfileVisitor& visit);
StoreDone visitProfilesForAllUsers(bool wantComputerProfiles, const ProfileVisitor& visit);
/// The configuration profiles with `profileIdentifier` (under `userGUID` when given); as above.
StoreResult<ProfileList> listProfilesWithIdentifier(OptionalString profileIdentifier,
                                                    OptionalString userGUID);
/// Inserts the profile's record for the user. `removalPassword` goes along when given: the agent
/// asks a caller that is not the super-user for it when the insertion replaces a locked record.
StoreDone insertProfile(const QBProfile* QB_NULLABLE profile, OptionalString userName,
                        OptionalString userGUID, OptionalString removalPassword = std::nullopt);
/// Deletes the records of the given profiles (null entries are skipped), sending
/// `removalPassword` along when given: the agent deletes a locked record for a caller that is not
/// the super-user only with its password or the caller's administrator right.
StoreDone deleteProfiles(const ProfileList& profiles,
                         OptionalString removalPassword = std::nullopt);
/// Whether the agent withheld the profile's removal password (records reach a caller who is not
/// the super-user without it); the agent then checks a password itself.
bool removalPasswordWithheld(const QBProfile& profile);
/// Asks the agent whether `password` opens the removal lock of the stored record of `profile`:
/// nothing when it does; the agent's refusal (-54) when it does not, or the transport's status.
StoreDone checkRemovalPassword(const QBProfile& profile, std::optional<std::string_view> password);
/// Stores the user dictionary of a profile.
StoreDone setUserDictionary(const qb::plist::Dictionary* QB_NULLABLE userDictionary,
                            OptionalString profileIdentifier, OptionalString userGUID);

}  // namespace qb::agent

// ----- the configuration-profile store, for callers that only read

/// Inserts the profile's store record for the user. None on success or when the agent cannot be
/// reached; else a "QBProfileManager" error whose code is the agent's status, or the transport
/// status when the exchange failed.
std::optional<JXError> MIG_InsertProfile(const QBProfile* QB_NULLABLE profile,
                                         qb::agent::OptionalString userName,
                                         qb::agent::OptionalString userGUID);
/// The profiles of the user (and the device's, when asked); empty on any failure (the profiles a
/// reply held are returned even when the agent's status is not 0).
qb::agent::ProfileList MIG_ProfilesForUserAsQBProfile(qb::agent::OptionalString userGUID,
                                                      bool wantComputerProfiles);
qb::agent::ProfileList MIG_ProfilesForAllUsersAsQBProfile(bool wantComputerProfiles);
qb::agent::ProfileList MIG_ProfilesFromIdentifierAsQBProfile(
    qb::agent::OptionalString profileIdentifier, qb::agent::OptionalString userGUID);
/// Deletes the records of the given profiles (null entries are skipped); true when the exchange
/// succeeded and the agent's status is 0.
bool MIG_DeleteExistingQBProfiles(const qb::agent::ProfileList& profiles);
/// Removes the store's file: the agent's status (positive values included), or -1 when the agent
/// cannot be reached, the request cannot be built or the exchange fails.
std::int32_t MIG_RemovePersistentStoreFile();
/// Stores the user dictionary of a profile; results as MIG_InsertProfile.
std::optional<JXError> MIG_SetUserDictionary(
    const qb::plist::Dictionary* QB_NULLABLE userDictionary,
    qb::agent::OptionalString profileIdentifier, qb::agent::OptionalString userGUID);
/// The user dictionary of a profile, or none.
std::optional<qb::plist::Dictionary> MIG_UserDictionaryForProfile(
    qb::agent::OptionalString profileIdentifier, qb::agent::OptionalString userGUID);

// ----- the provisioning-profile store

/// Inserts the record of a provisioning profile under the application identifier (sent as both
/// user name and user GUID); results as MIG_InsertProfile.
std::optional<JXError> MIG_InsertProvisioningProfile(
    const QBProfile* QB_NULLABLE profile, qb::agent::OptionalString applicationIdentifier);
qb::agent::ProfileList MIG_AllProvisioningProfilesAsQBProfile();
/// None (and nothing sent) when the identifier is missing.
std::optional<qb::agent::ProfileList> MIG_ProvisioningProfilesForApplicationIdentifierAsQBProfile(
    qb::agent::OptionalString applicationIdentifier);
qb::agent::ProfileList MIG_ProvisioningProfilesAsQBProfile(
    qb::agent::OptionalString applicationIdentifier, qb::agent::OptionalString profileIdentifier);
bool MIG_DeleteExistingProvisioningQBProfiles(const qb::agent::ProfileList& profiles);
std::int32_t MIG_RemoveProvisioningPersistentStoreFile();

namespace qb::agent {

// The provisioning store's core, as the wrappers above send and log it, every failure an error.

/// Inserts the record under the application identifier.
StoreDone insertProvisioningProfile(const QBProfile* QB_NULLABLE profile,
                                    OptionalString applicationIdentifier);
StoreResult<ProfileList> listAllProvisioningProfiles();
StoreResult<ProfileList> listProvisioningProfilesForApplicationIdentifier(
    std::string_view applicationIdentifier);
/// The records of the application identifier with the profile identifier.
StoreResult<ProfileList> listProvisioningProfiles(OptionalString applicationIdentifier,
                                                  OptionalString profileIdentifier);
StoreDone deleteProvisioningProfiles(const ProfileList& profiles);

}  // namespace qb::agent

// ----- other store-side requests

/// Asks the agent to recompose the managed settings of the user. The user name is sent as ""
/// when missing or "_computerlevel"; with an authorization handle its external form goes along.
/// A failure is only logged.
void MIG_ProfileRecompositeZEVForUser(qb::agent::OptionalString userName, std::int32_t userId,
                                      qb::agent::OptionalString profileUUID,
                                      AuthorizationRef QB_NULLABLE authorization,
                                      bool installAtLogin,
                                      const qb::plist::Dictionary* QB_NULLABLE information);
/// Asks the agent to bring the profiles flag file up to date; the status is logged.
void UpdateProfilesFlagFile();
/// Sends the managed login-window settings (an empty dictionary when none is given); true when
/// the agent's status is 0.
bool MIG_UpdateManagedLoginwindowDict(qb::agent::OptionalString key,
                                      qb::agent::OptionalString second,
                                      qb::agent::OptionalString third,
                                      const qb::plist::Dictionary* QB_NULLABLE settings);
/// Asks the agent to write `dictionary` to `fileName` in the settings folder; false without a
/// file name or an agent, or when the agent's status is not 0.
bool MIG_CacheCloudRecordInfo(qb::agent::OptionalString fileName,
                              const qb::plist::Dictionary* QB_NULLABLE dictionary);
/// Ask the agent to create or remove the flag file at a path of the settings folder (the system's
/// path, as the getters give it; the agent resolves it under its root).
void MIG_CloudConfigSetFlag(qb::agent::OptionalString flagFilePath);
void MIG_CloudConfigClearFlag(qb::agent::OptionalString flagFilePath);
/// Tells the agent, one-way, that the user must enroll.
void MIG_CloudConfigUserMustEnroll();

// ----- agent service requests (privileged lookup)

/// Applies (or with an empty value removes) one passcode-policy setting: the transport status
/// when the exchange failed, else the agent's status; 0 when the agent cannot be reached.
std::int32_t MIG_SetPasscodePolicy(std::string_view policyKey,
                                   qb::agent::OptionalString policyValue,
                                   qb::agent::OptionalString user, std::string_view payloadUUID);
/// Runs the cloud-configuration exchange. -50 (nothing sent) when either dictionary cannot be
/// serialized; 0 with the outputs untouched when the agent cannot be reached; the transport status
/// when the exchange failed; else the agent's status, with the result data in `*data` and the
/// archived error, when one came and decodes, in `*error` (each only when asked for).
std::int32_t MIG_CloudConfiguration(const qb::plist::Dictionary* QB_NULLABLE configuration,
                                    const qb::plist::Dictionary* QB_NULLABLE authorization,
                                    std::optional<qb::plist::Data>* QB_NULLABLE data,
                                    std::optional<JXError>* QB_NULLABLE error);
/// Tells the agent the user skipped enrollment: its status, or -1.
std::int32_t MIG_CloudConfigSkipEnrollment();
