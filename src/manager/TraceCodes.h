// The trace events of the profile manager's public operations: an entry and an exit code each,
// with one integer argument.
#pragma once

#include <cstdint>

namespace qb::manager {

inline constexpr std::uint32_t kTraceProfilesForUserStart = 0x21081000;
inline constexpr std::uint32_t kTraceProfilesForUserEnd = 0x21081004;
inline constexpr std::uint32_t kTraceAllProfilesStart = 0x21081008;
inline constexpr std::uint32_t kTraceAllProfilesEnd = 0x2108100C;
inline constexpr std::uint32_t kTraceInstallProfileStart = 0x21081010;
inline constexpr std::uint32_t kTraceInstallProfileEnd = 0x21081014;
inline constexpr std::uint32_t kTraceRemoveProfileStart = 0x21081018;
inline constexpr std::uint32_t kTraceRemoveProfileEnd = 0x2108101C;

}  // namespace qb::manager
