// Who a connected peer is: its credentials from the kernel and the GUID of its user account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ServerCaller.h"

namespace qb::agentd {

/// The GUID of the account of `uid`, or nothing when the account cannot be found (the caller is
/// then refused everything that needs one).
std::optional<std::string> userGuidForUid(uid_t uid);

/// The start time of process `pid` (field 22 of its /proc stat), or nothing when it is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

/// The caller at the other end of `connection`, or nothing when the kernel cannot tell.
std::optional<Caller> callerOfConnection(int connection);

}  // namespace qb::agentd
