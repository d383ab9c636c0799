// bzip2 streams, buffer to buffer. Compression is one call; expansion never produces more than
// the caller allows and tells apart a stream that ends early, one that goes on past the bound and
// one followed by bytes that belong to no stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qb::platform::compress {

/// The stream of `input` with blocks of `blockSize` × 100 kB (1 to 9) and the default work
/// factor; nothing when the compressor fails or the output would not fit `maxOutput` bytes.
std::optional<std::vector<std::uint8_t>> bzip2Compress(std::span<const std::uint8_t> input,
                                                       int blockSize, std::size_t maxOutput);

enum class ExpandStatus : std::uint8_t {
  Ok,
  Malformed,  ///< not a bzip2 stream, or damaged
  Truncated,  ///< the input ends before the stream does
  TooLarge,   ///< the stream expands to more than the bound
  Trailing,   ///< bytes follow the end of the stream
  NoMemory,
};

struct ExpandResult {
  ExpandStatus status = ExpandStatus::Malformed;
  std::vector<std::uint8_t> bytes;  ///< the expansion, only with Ok
};

/// Expands the one stream in `input` into at most `maxOutput` bytes. The output grows as the
/// stream yields bytes, so a claim of the sender never decides how much is allocated.
ExpandResult bzip2Expand(std::span<const std::uint8_t> input, std::size_t maxOutput);

}  // namespace qb::platform::compress
