#include "host/ManagementOperations.h"

#include <quorbis/foundation/JXErrorCodes.h>

#include "agent/SecureSettingsCommands.h"
#include "foundation/log/Log.h"

namespace qb::tools {

bool migrateSecureSettingsForUser(std::uint32_t uid, std::optional<JXError>* error) {
  const std::int32_t status = MIG_MigrateSecureSettings(uid);
  if (status == 0) return true;
  setError(error, JXError(std::string(kProfileManagerErrorDomain), status, MakeErrDict(status)));
  return false;
}

}  // namespace qb::tools
