/*
 * Sends the two secure-settings requests to the agent: each finds its routine's layout and the
 * agent's port, packs its arguments in field order and returns the result of the exchange. Neither
 * routine has reply values, so the return code is the whole answer.
 */
#include "agent/SecureSettingsCommands.h"

#include <quorbis/foundation/PlistCodec.h>

#include "agent/AgentProtocol.h"
#include "agent/AgentRoutines.h"
#include "foundation/log/Log.h"

std::int32_t MIG_WriteSecureSettings(std::string_view domain,
                                     std::optional<std::string_view> userGUID,
                                     const qb::plist::Dictionary& settings) {
  const qb::agent::RoutineLayout* layout =
      qb::agent::routineLayout(qb::agent::kRoutineWriteSecureSettings);
  const std::uint32_t port = GetZEVAgentPort();
  if (layout == nullptr || port == 0) return -1;
  qb::plist::WriteResult bytes = qb::plist::writeBinary(qb::plist::Value(settings));
  if (!bytes) {
    qb::logMessage(qb::LogLevel::Failure, "MIG_WriteSecureSettings settings cannot be written: %s",
                   bytes.error().description().c_str());
    return -1;
  }
  const std::span<const std::uint8_t> buffers[] = {*bytes};
  // The layout has two string fields, so an absent GUID must still be passed, as an empty string.
  // The settings' length is not listed, because encoding takes it from the buffer.
  const qb::agent::Argument arguments[] = {domain, userGUID.value_or(std::string_view())};
  const std::int32_t result = qb::agent::callRoutine(port, *layout, buffers, arguments, nullptr);
  qb::logMessage(qb::LogLevel::Debug, "MIG_WriteSecureSettings domain %.*s returned %d",
                 static_cast<int>(domain.size()), domain.data(), result);
  return result;
}

std::int32_t MIG_MigrateSecureSettings(std::uint32_t uid) {
  const qb::agent::RoutineLayout* layout =
      qb::agent::routineLayout(qb::agent::kRoutineMigrateSecureSettings);
  const std::uint32_t port = GetZEVAgentPort();
  if (layout == nullptr || port == 0) return -1;
  // The field is signed: a uid above 2147483647 travels as a negative number with the same bits.
  const qb::agent::Argument arguments[] = {static_cast<std::int32_t>(uid)};
  const std::int32_t result = qb::agent::callRoutine(port, *layout, {}, arguments, nullptr);
  qb::logMessage(qb::LogLevel::Debug, "MIG_MigrateSecureSettings uid %u returned %d", uid, result);
  return result;
}
