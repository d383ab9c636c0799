// The agent endpoint lookups and one stub per routine of the agent protocol.
//
// Every stub takes the endpoint handle, then the request fields in routine order (a buffer as a
// span), then one out-parameter per reply value (a reply buffer as a ReceivedBuffer, which owns
// its bytes and frees them when the last copy goes). It returns 0 when the exchange succeeded and
// the reply was well formed, the agent's non-zero return code of an error reply, a reply status
// (-300 malformed, -301 not our reply, -308 the agent went away) or a transport status
// (platform/channel/Channel.h). Out-parameters are written only when the result is 0. Stubs take
// no lock; each thread talks over its own connection.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/AgentProtocol.h"

/// The agent's endpoint: the privileged lookup when the process runs as the super-user, else the
/// ordinary one. Found once and kept for the life of the process; a failed lookup is retried on
/// the next call. 0 when there is none (logged).
std::uint32_t GetZEVAgentPort();
/// The agent's endpoint through the privileged lookup only; cached the same way, in a slot of its
/// own. 0 when there is none.
std::uint32_t GetZEVAgentPortPrivileged();

namespace qb::agent {

using ReplyBuffer = platform::channel::ReceivedBuffer;

/// Empties both lookup caches (tests that move the file-system root between cases).
void resetAgentPortCachesForTesting();

}  // namespace qb::agent

std::int32_t zevUsr_updateprofilesflagfile(std::uint32_t port);
std::int32_t zevUsr_persistentstorecmd(std::uint32_t port, std::span<const std::uint8_t> request,
                                       std::int32_t command, std::int32_t selector,
                                       qb::agent::ReplyBuffer* reply, std::int32_t* status);
std::int32_t zevUsr_updatemanagedloginwindowdict(std::uint32_t port,
                                                 std::span<const std::uint8_t> settings,
                                                 std::string_view key, std::string_view second,
                                                 std::string_view third, std::int32_t* status);
std::int32_t zevUsr_haskyprofiles(std::uint32_t port, std::string_view userName,
                                  std::int32_t* hasProfiles, std::int32_t* status);
std::int32_t zevUsr_getkyprofiles(std::uint32_t port, std::string_view userName,
                                  qb::agent::ReplyBuffer* profiles, std::int32_t* status);
std::int32_t zevUsr_setpasscodepolicy(std::uint32_t port, std::string_view policyKey,
                                      std::string_view policyValue, std::string_view user,
                                      std::string_view payloadIdentifier, std::int32_t* status);
std::int32_t zevUsr_cloudconfiguration(std::uint32_t port,
                                       std::span<const std::uint8_t> configuration,
                                       std::span<const std::uint8_t> authorization,
                                       qb::agent::ReplyBuffer* resultData,
                                       qb::agent::ReplyBuffer* archivedError, std::int32_t* status);
/// One-way: the status of sending.
std::int32_t zevUsr_cloudconfigneedsenroll(std::uint32_t port);
std::int32_t zevUsr_cloudconfigskipenroll(std::uint32_t port, std::int32_t* status);
std::int32_t zevUsr_cachecldoudrecordinfo(std::uint32_t port, std::span<const std::uint8_t> record,
                                          std::string_view fileName, std::int32_t* status);
std::int32_t zevUsr_recompositeprofilewithinfo(std::uint32_t port,
                                               std::span<const std::uint8_t> authorization,
                                               std::span<const std::uint8_t> information,
                                               std::int32_t userId, std::string_view userName,
                                               std::string_view profileUUID,
                                               std::int32_t installAtLogin);
std::int32_t zevUsr_cloudconfigsetflag(std::uint32_t port, std::string_view flagFilePath,
                                       std::int32_t* status);
std::int32_t zevUsr_cloudconfigclearflag(std::uint32_t port, std::string_view flagFilePath,
                                         std::int32_t* status);
