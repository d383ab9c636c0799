// The binary form on shapes that stress its own machinery: wide dictionaries (the repeated-key
// check), many references to shared strings (the writer's sharing table and the reader's budget),
// non-ASCII strings (UTF-16 both ways), integers of every width, large data read with and without
// an owner, and a shared-object bomb that must be refused quickly.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/PlistCodec.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using qb::plist::Array;
using qb::plist::Data;
using qb::plist::Dictionary;
using qb::plist::Integer;
using qb::plist::Value;

Value wideDictionary() {
  Dictionary d;
  d.reserve(20000);
  // The running number makes each key distinct, so a check for repeated keys has to go through all
  // 20,000 entries without finding one.
  for (int i = 0; i < 20000; ++i) d.appendUnique("key-" + std::to_string(i), i);
  return d;
}

Value sharedStrings() {
  Array items(50000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Length depends on i % 3 and letter on i % 7, so the 50,000 items hold just 14 distinct
    // strings and the pattern repeats after 21. Items 0 and 21 are both forty times 'a', while
    // item 7 is eight times 'a'.
    items[i] = Value(std::string(i % 3 == 0 ? 40 : 8, static_cast<char>('a' + i % 7)));
  }
  return items;
}

Value nonAscii() {
  const std::string pieces[] = {"\xCE\xB1\xCE\xB2\xCE\xB3 ", "\xD0\x96\xD0\xB8 ",
                                "\xE6\x97\xA5\xE6\x9C\xAC ", "\xF0\x9F\x98\x80 "};
  Array items(4000);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string s;
    // Forty steps take each piece ten times, and i only rotates the order. The emoji needs a
    // surrogate pair, so a string of 240 UTF-8 bytes becomes 130 UTF-16 units.
    for (std::size_t j = 0; j < 40; ++j) s += pieces[(i + j) % 4];
    items[i] = Value(std::move(s));
  }
  return items;
}

Value integers() {
  Array items(40000);
  for (std::uint64_t i = 0; i < items.size(); ++i) {
    // The product is taken first and wraps modulo 2^64, which is defined for unsigned types; i %
    // 64 keeps the shift below the width of the type. The shift spreads the magnitudes: i = 1
    // keeps 63 bits, i = 63 leaves just 1.
    const std::uint64_t v = i * 0x9E3779B97F4A7C15ULL >> (i % 64);
    if (i % 5 == 0) {
      items[i] = Value(Integer::fromUnsigned(v));
    } else {
      // Halving v first keeps it at or below 2^63 - 1, so neither the cast nor the negation can
      // overflow.
      items[i] = Value(-static_cast<long long>(v >> 1));
    }
  }
  return items;
}

Value largeData() {
  Array items(4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each 1 MiB blob is filled with its own index, so the four differ and cannot be stored as one
    // shared object.
    items[i] = Value(Data(std::vector<std::uint8_t>(1 << 20, static_cast<std::uint8_t>(i))));
  }
  return items;
}

std::vector<std::uint8_t> writtenOrDie(const Value& v) {
  auto bytes = qb::plist::writeBinary(v);
  if (!bytes.has_value() || !qb::plist::readBinary(*bytes).has_value()) {
    std::fprintf(stderr, "benchmark value does not round-trip\n");
    std::abort();
  }
  return *bytes;
}

void registerValue(const char* name, Value (*make)()) {
  // The benchmarks run long after this function has returned, so the lambdas hold the value and
  // its bytes through shared pointers.
  auto value = std::make_shared<Value>(make());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(writtenOrDie(*value));
  benchmark::RegisterBenchmark((std::string("read/") + name).c_str(), [bytes](benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(qb::plist::readBinary(*bytes));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * bytes->size()));
  });
  benchmark::RegisterBenchmark(
      (std::string("readShared/") + name).c_str(), [bytes](benchmark::State& s) {
        for (auto _ : s) {
          // The third argument, the buffer's owner, is the one difference from the read/ benchmark
          // of the same value.
          benchmark::DoNotOptimize(qb::plist::readBinary(*bytes, {}, bytes));
        }
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * bytes->size()));
      });
  benchmark::RegisterBenchmark(
      (std::string("write/") + name).c_str(), [value, bytes](benchmark::State& s) {
        for (auto _ : s) benchmark::DoNotOptimize(qb::plist::writeBinary(*value));
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * bytes->size()));
      });
}

void refuseBomb(benchmark::State& s) {
  // 60 arrays, each holding the next one twice.
  std::vector<std::uint8_t> b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint8_t> offsets;
  for (std::uint8_t i = 0; i < 60; ++i) {
    // Array i starts at 8 + 3 * i. The string after the last array starts at 188 and the table at
    // 190, so one byte is enough for each offset.
    offsets.push_back(static_cast<std::uint8_t>(b.size()));
    b.insert(b.end(), {0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  }
  offsets.push_back(static_cast<std::uint8_t>(b.size()));
  // Object 60 is a one-character string that ends the chain. Followed in full, the 283-byte
  // document would reach it 2^60 times.
  b.insert(b.end(), {0x51, 'x'});
  const std::uint8_t table = static_cast<std::uint8_t>(b.size());
  b.insert(b.end(), offsets.begin(), offsets.end());
  // The first half of the 32-byte trailer: one-byte offsets, one-byte references and 61 objects.
  // The second half names object 0 as the top and gives the position of the offset table.
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 61});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, table});
  for (auto _ : s) {
    auto r = qb::plist::readBinary(b);
    if (r.has_value()) s.SkipWithError("the bomb was read");
    benchmark::DoNotOptimize(r);
  }
}

// The initializer registers the benchmarks before main runs. It also builds and encodes each value
// then, even if a filter later leaves its benchmarks out.
const bool kRegistered = [] {
  registerValue("wide_dictionary", wideDictionary);
  registerValue("shared_strings", sharedStrings);
  registerValue("non_ascii", nonAscii);
  registerValue("integers", integers);
  registerValue("large_data", largeData);
  benchmark::RegisterBenchmark("read/shared_object_bomb", refuseBomb);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
