// The compressed framing of directory-stored profiles: expanding a profile-sized document, and
// refusing a stream that would expand far past its claim (which must cost about what the claim
// allows, not what the stream holds).
#include <benchmark/benchmark.h>
#include <quorbis/agent/DirectoryProfiles.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/compress/Bzip2.h"

namespace {

std::vector<std::uint8_t> document(std::size_t bytes) {
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "<key>Key" + std::to_string(i) + "</key><string>value " + std::to_string(i * 7919) +
            "</string>";
  }
  text += "</dict></plist>";
  return {text.begin(), text.end()};
}

void BM_ExpandFramedDocument(benchmark::State& state) {
  const auto framed = BZip2Compress(document(static_cast<std::size_t>(state.range(0))));
  if (!framed) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(BZip2Decompress(*framed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExpandFramedDocument)->Arg(16 << 10)->Arg(1 << 20);

void BM_RefuseBomb(benchmark::State& state) {
  const std::vector<std::uint8_t> zeros(64u << 20, 0);
  auto stream = qb::platform::compress::bzip2Compress(zeros, 9, 1u << 20);
  if (!stream) std::abort();
  const auto claim = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> framed(16, 0);
  std::memcpy(framed.data(), "BZ2a", 4);
  for (int i = 0; i < 4; ++i) framed[4 + i] = static_cast<std::uint8_t>(claim >> (8 * i));
  framed.insert(framed.end(), stream->begin(), stream->end());
  for (auto _ : state) benchmark::DoNotOptimize(BZip2Decompress(framed));
}
BENCHMARK(BM_RefuseBomb)->Arg(4 << 10)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
