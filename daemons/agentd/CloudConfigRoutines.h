// The enrollment routines (super-user only):
//   18040 the cloud-configuration exchange: the device's request is posted to the management
//         server the configuration names ("ConfigurationURL"), over HTTPS under the rules of
//         platform/https (and the settings of enrollment/EnrollmentSettings.h). The body is the
//         XML property list {"DeviceID": <host identity>}; credentials of the authorization
//         dictionary ("UserName", "Password") go as HTTP basic authentication. 200 answers
//         status 0 with the enrollment profile's bytes (at most kMaxProfileBytes); 401 answers
//         status 401 with the server's prompt text; anything else a non-zero status with the
//         archived error in the second buffer.
//   18041 the user must enroll: the skip no longer holds, so its flag goes.
//   18042 the user skipped enrollment: its flag is created; the answer is the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quorbis/foundation/JXError.h>

#include "ServerRoutines.h"

namespace qb::agentd {

inline constexpr std::size_t kMaxProfileBytes = 4 * 1024 * 1024;

struct CloudConfigurationAnswer {
  std::int32_t status = 0;
  std::vector<std::uint8_t> data;
  std::optional<JXError> error;
};

/// The exchange of routine 18040 for the two dictionaries' bytes (binary property lists).
CloudConfigurationAnswer performCloudConfiguration(std::span<const std::uint8_t> configuration,
                                                   std::span<const std::uint8_t> authorization);

/// Installs the handlers of routines 18040, 18041 and 18042 in `table`.
void installCloudConfigRoutines(RoutineTable& table);

}  // namespace qb::agentd
