// Bytes handed to another process in a sealed memfd: once sealed, nobody (the sender included)
// can write, shrink or grow the file, or take the seals off, so the receiver may read or map it
// without copying it first and without fearing that it changes underneath.
//
// A receiver takes a memfd only when it carries all four seals (write, shrink, grow and the seal
// on sealing) and holds exactly the number of bytes the message around it claims. The receiving
// calls take the descriptor over: it is closed whatever the outcome.
#pragma once

#include <fcntl.h>

#include <quorbis/foundation/Expected.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace qb::platform {

/// The seals a sender adds and a receiver insists on.
inline constexpr unsigned kRequiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

/// A memfd holding a copy of `bytes`, sealed; invalid on failure (errno tells why). `name` only
/// shows in /proc.
UniqueFd makeSealedMemory(std::span<const std::uint8_t> bytes, const char* name);

enum class SealedMemoryError {
  NotSealed,   ///< not a memfd, or one without every required seal
  WrongSize,   ///< holds more or fewer bytes than claimed
  ReadFailed,  ///< reading or mapping it failed
};

/// Checks `file` against the rules above without reading it.
Expected<void, SealedMemoryError> checkSealedMemory(int file, std::uint64_t claimed);

/// A read-only view of the bytes of a sealed memfd; `owner` keeps the mapping alive.
struct SealedMapping {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

/// Checks `file` and maps its `claimed` bytes read-only. The descriptor is closed either way (a
/// mapping outlives it).
Expected<SealedMapping, SealedMemoryError> mapSealedMemory(UniqueFd file, std::uint64_t claimed);

/// Checks `file` and copies its `claimed` bytes out. The descriptor is closed either way.
Expected<std::vector<std::uint8_t>, SealedMemoryError> readSealedMemory(UniqueFd file,
                                                                        std::uint64_t claimed);

}  // namespace qb::platform
