// The parts of the agent channel shared by its frame layout and its socket calls.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/channel/Channel.h"

namespace qb::platform::channel::detail {

static_assert(std::endian::native == std::endian::little,
              "the channel's integers are little-endian, the natural order of its hosts");

inline std::uint32_t loadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline std::uint64_t loadU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void storeU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
inline void storeU64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

// Where each buffer of an outgoing message goes.
struct Layout {
  std::vector<std::uint8_t> prefix;  // header, descriptors, body
  std::vector<UniqueFd> files;
  std::vector<std::span<const std::uint8_t>> inlineBuffers;
  std::size_t packetSize = 0;
};

/// Lays `message` out: the prefix filled in, large buffers put in sealed memfds, small ones
/// listed for copying after the prefix. A transport status.
std::int32_t layOut(const OutgoingMessage& message, Layout* layout);

}  // namespace qb::platform::channel::detail
