// Sealing of private keys: AES-256-GCM under the keychain's key-encryption key, with the item's
// identity as additional data, so a sealed key opens only on its own row of its own keychain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/keychain/KeychainTypes.h"

namespace qb::platform::keychain {

inline constexpr std::size_t kKeyEncryptionKeyBytes = 32;
using KeyEncryptionKey = std::array<std::uint8_t, kKeyEncryptionKeyBytes>;

/// nonce (12) || ciphertext || tag (16).
Result<std::vector<std::uint8_t>> sealKey(const KeyEncryptionKey& kek,
                                          std::span<const std::uint8_t> boundTo,
                                          std::span<const std::uint8_t> plain);
/// The plain bytes; Corrupt when the sealed bytes were changed or belong elsewhere.
Result<std::vector<std::uint8_t>> unsealKey(const KeyEncryptionKey& kek,
                                            std::span<const std::uint8_t> boundTo,
                                            std::span<const std::uint8_t> sealed);

/// Fills `out` from the kernel's random source.
Result<void> randomBytes(std::span<std::uint8_t> out);

}  // namespace qb::platform::keychain
