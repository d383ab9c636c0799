// Who sent a request, as the kernel reported it for the connection, and the statuses the agent
// answers with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qb::agentd {

struct Caller {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  /// The GUID of the caller's user account, found by the agent from `uid` (never taken from the
  /// request). Empty for the super-user, who needs none.
  std::string userGuid;
  /// The start time of process `pid` when it connected (clock ticks after boot; 0 when unknown),
  /// which tells it apart from a later process with the same id.
  std::uint64_t startTime = 0;

  bool isRoot() const { return uid == 0; }
};

// The agent's statuses. 0 is success; every refusal and failure is non-zero and logged.
/// The caller may not do this (or who the caller is could not be found out).
inline constexpr std::int32_t kStatusNotPermitted = -54;
/// A request that is missing a field, holds one of the wrong kind, or is too large.
inline constexpr std::int32_t kStatusBadRequest = -50;
/// The store could not do what was asked; nothing was changed.
inline constexpr std::int32_t kStatusStoreFailure = -36;
/// A routine this agent does not serve yet.
inline constexpr std::int32_t kStatusUnimplemented = -4;

}  // namespace qb::agentd
