#include "platform/compress/Bzip2.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace qb::platform::compress {

namespace {

// Output is grown in steps of this size at most, so a stream that expands hugely costs memory
// only in step with what it has really produced, and never past the bound.
constexpr std::size_t kGrowthStep = 1u << 20;
constexpr std::size_t kFirstStep = 64u << 10;

}  // namespace

std::optional<std::vector<std::uint8_t>> bzip2Compress(std::span<const std::uint8_t> input,
                                                       int blockSize, std::size_t maxOutput) {
  if (input.size() > UINT_MAX || blockSize < 1 || blockSize > 9) return std::nullopt;
  const std::size_t capacity = std::min<std::size_t>(maxOutput, UINT_MAX);
  std::vector<std::uint8_t> output;
  try {
    output.resize(capacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  unsigned int produced = static_cast<unsigned int>(capacity);
  // The library takes non-const pointers but does not write through the source; it refuses a null
  // one, which an empty span may have.
  char empty = 0;
  char* source =
      input.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  const int status =
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(output.data()), &produced, source,
                               static_cast<unsigned int>(input.size()), blockSize, 0, 0);
  if (status != BZ_OK) return std::nullopt;
  output.resize(produced);
  output.shrink_to_fit();
  return output;
}

ExpandResult bzip2Expand(std::span<const std::uint8_t> input, std::size_t maxOutput) {
  ExpandResult result;
  if (input.size() > UINT_MAX) return result;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    result.status = ExpandStatus::NoMemory;
    return result;
  }
  struct Ender {
    bz_stream* stream;
    ~Ender() { BZ2_bzDecompressEnd(stream); }
  } ender{&stream};
  char empty = 0;
  stream.next_in =
      input.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(input.data()));
  stream.avail_in = static_cast<unsigned int>(input.size());

  std::vector<std::uint8_t>& out = result.bytes;
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      // One byte past the bound is room enough to learn that the stream goes on beyond it.
      const std::size_t limit = maxOutput == SIZE_MAX ? maxOutput : maxOutput + 1;
      if (out.size() >= limit) {
        result.status = ExpandStatus::TooLarge;
        out.clear();
        return result;
      }
      // Doubling, by at most one step at a time.
      const std::size_t step = std::clamp<std::size_t>(out.size(), kFirstStep, kGrowthStep);
      const std::size_t grown = std::min(limit, out.size() + step);
      try {
        out.resize(grown);
      } catch (const std::bad_alloc&) {
        result.status = ExpandStatus::NoMemory;
        out.clear();
        return result;
      }
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<char*>(out.data() + produced);
    stream.avail_out = static_cast<unsigned int>(room);
    const int status = BZ2_bzDecompress(&stream);
    produced += room - stream.avail_out;
    if (status == BZ_STREAM_END) break;
    if (status != BZ_OK) {
      result.status = status == BZ_MEM_ERROR ? ExpandStatus::NoMemory : ExpandStatus::Malformed;
      out.clear();
      return result;
    }
    // All input taken and output room left over: the stream stops in the middle.
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      result.status = ExpandStatus::Truncated;
      out.clear();
      return result;
    }
  }
  if (produced > maxOutput) {
    result.status = ExpandStatus::TooLarge;
    out.clear();
    return result;
  }
  if (stream.avail_in != 0) {
    result.status = ExpandStatus::Trailing;
    out.clear();
    return result;
  }
  out.resize(produced);
  out.shrink_to_fit();
  result.status = ExpandStatus::Ok;
  return result;
}

}  // namespace qb::platform::compress
