// Trace events: numbered events with one integer argument, for following the public operations
// of the profile manager and enrollment from outside the process.
//
// Each call site is a USDT probe of provider "quorbis", named "event", with the code and the
// argument as its two arguments (`bpftrace -e 'usdt:/path/libquorbis.so:quorbis:event { ... }'`).
// A probe that nobody attached to is a single no-op instruction; the only other cost is one
// relaxed load that tells whether a test capture is listening.
#pragma once

#include <sys/sdt.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qb::platform {

struct TraceEvent {
  std::uint32_t code;
  std::int64_t argument;
  bool operator==(const TraceEvent&) const = default;
};

namespace detail {
extern std::atomic<bool> gTraceCaptureActive;
void deliverTraceEvent(std::uint32_t code, std::int64_t argument);
}  // namespace detail

/// Emits trace event `code` with `argument`.
inline void traceEvent(std::uint32_t code, std::int64_t argument) {
  DTRACE_PROBE2(quorbis, event, code, argument);
  if (detail::gTraceCaptureActive.load(std::memory_order_relaxed)) [[unlikely]] {
    detail::deliverTraceEvent(code, argument);
  }
}

/// Collects every trace event emitted in this process while it lives (one at a time; nested
/// captures see only their own events). For tests.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceEvent> events() const;
  void clear();

  // Called by traceEvent.
  void add(TraceEvent event);

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
  TraceCapture* previous_;
};

}  // namespace qb::platform
