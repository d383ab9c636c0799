// Speed of the XML reader and writer and of base64, on documents shaped like the ones the library
// handles: a profile with payload dictionaries, many small dictionaries, deep nesting, non-ASCII
// text and large data.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/plist/Base64.h"

namespace {

using namespace qb::plist;

// The standard fixes the sequence of mt19937 for a given seed, so the same n and seed give the
// same bytes on every run and documents stay comparable.
std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Value profile() {
  Array payloads;
  for (int i = 0; i < 300; ++i) {
    // The blobs cycle through 1, 2, 3 and 4 KiB, 75 of each, which makes 750 KiB of raw data.
    // Seeding with i gives each payload its own stream.
    payloads.push_back(Dictionary{
        {"PayloadType", "com.example.payload." + std::to_string(i % 17)},
        {"PayloadUUID", "6A1B0C2D-3E4F-5061-7283-94A5B6C7D8E" + std::to_string(i % 10)},
        {"PayloadVersion", 1},
        {"PayloadEnabled", i % 3 != 0},
        {"Ratio", i * 0.37},
        {"Installed", Date{700000000.0 + i}},
        {"Blob", Data(randomBytes(1024 + (i % 4) * 1024, static_cast<std::uint32_t>(i)))},
        {"Nested", Dictionary{{"List", Array{"a", "b & c", i, Dictionary{{"k", "v"}}}}}},
    });
  }
  return Dictionary{{"PayloadType", "Configuration"}, {"PayloadContent", std::move(payloads)}};
}

Value smallDicts() {
  Array items;
  for (int i = 0; i < 10000; ++i) {
    // Even at i = 9999, UINT64_MAX - i is above the signed 64-bit range, so "big" needs the
    // unsigned form in each dictionary. Most ratios i / 7.0 have no short decimal form.
    items.push_back(Dictionary{{"id", i},
                               {"name", "item " + std::to_string(i)},
                               {"on", i % 2 == 0},
                               {"ratio", i / 7.0},
                               {"when", Date{600000000.0 + i}},
                               {"tags", Array{"x", "y"}},
                               {"big", Integer::fromUnsigned(UINT64_MAX - i)},
                               {"neg", Integer(-i)}});
  }
  return items;
}

Value deep() {
  Array chains;
  for (int c = 0; c < 40; ++c) {
    Value v = "leaf";
    // Builds from the inside out: 63 containers around the leaf make 64 levels, and the array of
    // chains adds one more. Even d gives a dictionary and odd d an array, so the outermost
    // container, d = 62, is a dictionary.
    for (int d = 0; d < 63; ++d) {
      v = d % 2 ? Value(Array{"level " + std::to_string(d), std::move(v)})
                : Value(Dictionary{{"s", "level " + std::to_string(d)}, {"next", std::move(v)}});
    }
    chains.push_back(std::move(v));
  }
  return chains;
}

Value unicode() {
  const char* pieces[] = {"\xCE\xB1\xCE\xB2\xCE\xB3",
                          "\xD0\xAF\xD1\x87",
                          "\xE0\xA4\x9F\xE0\xA4\xA7",
                          "\xF0\x9F\x98\x80",
                          "\xD8\xBA\xD9\x8A",
                          "&<>\"",
                          "plain ascii"};
  Dictionary dict;
  for (int i = 0; i < 2500; ++i) {
    std::string s;
    // Twelve steps over seven pieces take each piece at least once, so every string has both
    // non-ASCII text and characters that XML must escape. The text repeats every seven keys; the
    // keys themselves stay distinct.
    for (int j = 0; j < 12; ++j) s += pieces[(i + j) % 7];
    dict.set("key-" + std::to_string(i), std::move(s));
  }
  return dict;
}

Value dataBlobs() {
  // The middle blob is all zero bytes, which base64 turns into a long run of 'A', in contrast to
  // the random blobs on either side.
  return Array{Data(randomBytes(1 << 20, 1)), Data(std::vector<std::uint8_t>(1 << 20, 0)),
               Data(randomBytes(1 << 20, 2))};
}

const std::vector<std::uint8_t>& documentFor(int which) {
  // The first call builds all five documents and later calls reuse them. The returned reference
  // points into this static vector, so it stays valid while the benchmarks run.
  static const std::vector<std::vector<std::uint8_t>> documents = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Value& v : {profile(), smallDicts(), deep(), unicode(), dataBlobs()}) {
      out.push_back(writeXml(v).value());
    }
    return out;
  }();
  return documents[static_cast<std::size_t>(which)];
}

// The order must match the list in documentFor. A new shape needs an entry in both places and a
// higher upper bound in both DenseRange calls.
const char* const kNames[] = {"profile", "small_dicts", "deep64", "unicode", "data_blobs"};

void BM_ReadXml(benchmark::State& state) {
  // Fetched before the loop, so the one-time building of the documents is not timed.
  const auto& document = documentFor(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    // The value is local to the iteration, so the time includes destroying the parsed tree as well
    // as building it.
    auto value = readXml(document);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ReadXml)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_WriteXml(benchmark::State& state) {
  const auto& document = documentFor(static_cast<int>(state.range(0)));
  const Value value = readXml(document).value();
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto written = writeXml(value);
    benchmark::DoNotOptimize(written);
  }
  // Counted in bytes of the source document, the same basis as BM_ReadXml, so the two rates can be
  // compared shape by shape.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_WriteXml)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = randomBytes(1 << 20, 3);
  std::string out;
  for (auto _ : state) {
    out.clear();
    qb::base64::appendEncoded(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  // This rate counts raw bytes, while BM_Base64Decode counts encoded text with its white space, so
  // equal figures do not mean equal work.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  // Wrapped as the XML writer wraps it, so white space is part of the work.
  const auto bytes = randomBytes(1 << 20, 4);
  const std::string line = qb::base64::encode(bytes);
  std::string text;
  // The 1 MiB input encodes to 1,398,104 characters, which gives 18,397 lines; substr cuts the
  // last one short at 8 characters. A tab and a newline on each line add 36,794 characters to
  // skip.
  for (std::size_t i = 0; i < line.size(); i += 76) text += "\t" + line.substr(i, 76) + "\n";
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing drops the previous output but keeps the vector's capacity, so later iterations do
    // not pay for growing it again.
    out.clear();
    auto done = qb::base64::decodeAppend(text, out);
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
