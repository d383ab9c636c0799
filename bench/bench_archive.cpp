// Keyed archives and archive objects at sizes a peer can send: a dictionary of many keys, a set of
// many integers, and a large property-list dictionary turned into objects. Each row runs at two
// sizes ten times apart; the work must grow with the input, not with its square.
#include <benchmark/benchmark.h>
#include <quorbis/foundation/ArchiveObject.h>
#include <quorbis/foundation/PlistValue.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/archive/KeyedArchive.h"

namespace {

using qb::archive::ClassList;
using qb::archive::Object;
using qb::archive::ObjectClass;
using qb::archive::ObjectDictionary;
using qb::archive::ObjectSet;

// Builds a large value of n distinct entries, then times turning it into objects, either by
// decoding a keyed archive or by converting a property list. The two archive benchmarks encode
// their container once through this function and hand the bytes to decodeAll, which checks and
// times the decoding. Encoding is never timed, and a failure in it ends the program, since there
// would be nothing to measure.
std::vector<std::uint8_t> archived(const Object& root) {
  auto bytes = qb::archive::archivedDataWithRootObject(root);
  if (!bytes) std::abort();
  return std::move(bytes).value();
}

// Opening the archive is inside the loop, so parsing the bytes counts along with building the
// objects.
void decodeAll(benchmark::State& state, const std::vector<std::uint8_t>& bytes,
               std::size_t expected) {
  // One list serves both inputs: containers of either kind, the string keys and the integers.
  const ClassList allowed{&ObjectClass::dictionary(), &ObjectClass::set(), &ObjectClass::string(),
                          &ObjectClass::number()};
  for (auto _ : state) {
    auto unarchiver = qb::archive::KeyedUnarchiver::open(bytes);
    if (!unarchiver) std::abort();
    auto root = unarchiver.value().decodeRootObject(allowed);
    if (!root) std::abort();
    // asDictionary gives null when the root is a set, and then the size is taken from asSet.
    const std::size_t size = root.value().asDictionary() != nullptr
                                 ? root.value().asDictionary()->size()
                                 : root.value().asSet()->size();
    // The inputs hold no duplicates, so a different count means entries were lost or merged, and
    // the timing would be worthless.
    if (size != expected) std::abort();
    benchmark::DoNotOptimize(root);
  }
  // With linear work the items per second stay about level from 8,000 to 80,000 entries; quadratic
  // work would cut them to about a tenth.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ArchiveDecodeManyKeys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ObjectDictionary dictionary;
  for (std::size_t i = 0; i < n; ++i) {
    dictionary.set("setting-" + std::to_string(i), Object(static_cast<long long>(i)));
  }
  decodeAll(state, archived(Object(std::move(dictionary))), n);
}
BENCHMARK(BM_ArchiveDecodeManyKeys)->Arg(8000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_ArchiveDecodeSetOfIntegers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ObjectSet set;
  for (std::size_t i = 0; i < n; ++i) set.insert(Object(static_cast<long long>(i)));
  decodeAll(state, archived(Object(std::move(set))), n);
}
BENCHMARK(BM_ArchiveDecodeSetOfIntegers)->Arg(8000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_ObjectFromPlist(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  qb::plist::Dictionary dictionary;
  for (std::size_t i = 0; i < n; ++i) {
    // Each key contains its index, so appendUnique is never given a repeated key.
    dictionary.appendUnique("key-" + std::to_string(i), qb::plist::Value(static_cast<long long>(i)));
  }
  const qb::plist::Value value(std::move(dictionary));
  for (auto _ : state) {
    Object object = Object::fromPlist(value);
    benchmark::DoNotOptimize(object);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ObjectFromPlist)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
