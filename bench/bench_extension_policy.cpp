// allowUseOfPlugIn:byPid:flags: runs for every use of an extension, so a warm cache must answer in
// microseconds however many rules and extensions there are: 1,000 of each here, the extension
// asked about passing every rule (the longest path).
#include <quorbis/foundation/PlistCodec.h>
#include <quorbis/settings/ZEVPellixManagement.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/FileSystemRoot.h"
#include "platform/base/ScopedOverride.h"
#include "platform/extensions/ExtensionRegistry.h"

namespace {

using qb::plist::Array;
using qb::plist::Dictionary;
using qb::plist::Value;

// Times one policy question against a settings file full of rules and this in-memory list of
// extensions, which stands in for the installed ones. The benchmark writes the rules under a
// temporary root, points the process at that root and overrides the registry, all before the first
// question. The extensions are spread over 50 points by i % 50, so with 1,000 of them each point
// has 20.
class ManyExtensions final : public qb::platform::ExtensionRegistry {
 public:
  explicit ManyExtensions(int count) {
    for (int i = 0; i < count; ++i) {
      qb::platform::InstalledExtension e;
      e.identifier = "com.example.ext" + std::to_string(i);
      e.attributes.set(qb::platform::kExtensionPointAttribute,
                       "com.example.point" + std::to_string(i % 50));
      extensions_.push_back(std::move(e));
    }
  }
  qb::platform::ExtensionListing installedExtensions(uid_t) const override {
    return {extensions_, {}};
  }

 private:
  std::vector<qb::platform::InstalledExtension> extensions_;
};

void BM_AllowUseOfPlugInWarm(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/qbbench.XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const std::filesystem::path folder = root / "var/db/Quorbis/Settings";
  std::filesystem::create_directories(folder);
  Array rules;
  // The allowed identifiers repeat ext0 to ext39, which sit on point0 to point39. The denied
  // identifiers and closed points match no installed extension. ext45 on point45 therefore meets
  // no rule that could settle the answer early; allowing ext45 or another extension on its point
  // would change what is measured.
  for (int i = 0; i < count; ++i) {
    rules.emplace_back(Dictionary{
        {"PayloadType", "com.zorvane.HXExtension"},
        {"PayloadUUID", "RULE-" + std::to_string(i)},
        {"DeniedExtensions", Array{Value("com.example.denied" + std::to_string(i))}},
        {"AllowedExtensions", Array{Value("com.example.ext" + std::to_string(i % 40))}},
        {"DeniedExtensionPoints", Array{Value("com.example.closed" + std::to_string(i))}}});
  }
  auto xml = qb::plist::writeXml(Value(Dictionary{{"HXExtensionRules", std::move(rules)}}));
  // The temporary stream closes the file at the end of the statement, so the rules are complete on
  // disk before the policy is asked.
  std::ofstream(folder / "com.zorvane.managed.Pellix.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(xml->data()), static_cast<std::streamsize>(xml->size()));
  qb::platform::setFileSystemRoot(root.string());
  ManyExtensions registry(count);
  // Declared after the registry, so the override ends before the object it refers to is destroyed.
  qb::platform::ScopedOverride<const qb::platform::ExtensionRegistry> scoped(registry);

  // An extension on a point no allowed extension uses, in no list: every rule is looked at.
  const Dictionary plugIn{{"identifier", "com.example.ext45"},
                          {"info", Dictionary{{"HXExtensionPointIdentifier", "com.example.point45"}}}};
  // This first call does two jobs: it confirms the expected answer and fills the cache, so the
  // loop measures only warm calls.
  if (!ZEVPellixManagement::allowUseOfPlugIn(plugIn, 1, 0)) state.SkipWithError("denied");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZEVPellixManagement::allowUseOfPlugIn(plugIn, 1, 0));
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AllowUseOfPlugInWarm)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
