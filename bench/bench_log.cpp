// What logging and tracing cost a caller when nobody is listening: the common case in
// production, where debug messages are dropped, the legacy log has no settings, and no tracer is
// attached to the probes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/log/Log.h"
#include "foundation/log/ZEVLogging.h"
#include "platform/base/FileSystemRoot.h"
#include "platform/trace/Trace.h"

namespace {

void BM_TraceEventUntraced(benchmark::State& state) {
  std::int64_t argument = 0;
  for (auto _ : state) {
    qb::platform::traceEvent(0x21081010, argument++);
  }
}
BENCHMARK(BM_TraceEventUntraced);

void BM_DebugMessageDropped(benchmark::State& state) {
  // A root without settings files: the legacy filter ends up off.
  qb::platform::setFileSystemRoot("/nonexistent-quorbis-bench-root");
  ::unsetenv("QUORBIS_LOG_DEBUG");
  const std::string name = "a profile identifier";
  for (auto _ : state) {
    qb::logMessage(qb::LogLevel::Debug, "QBProfileManager.bench %s %d", name.c_str(), 42);
  }
  benchmark::DoNotOptimize(ReadDebugLevel());
}
BENCHMARK(BM_DebugMessageDropped);

}  // namespace

BENCHMARK_MAIN();
