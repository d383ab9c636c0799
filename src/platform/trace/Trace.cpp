/*
 * Routes emitted trace events to the innermost live capture. Captures form a stack through
 * previous_, so they must be destroyed in the reverse order of their construction; the atomic flag
 * lets emitters skip the lock when none is live.
 */
#include "platform/trace/Trace.h"

namespace qb::platform {
namespace {
std::mutex gCaptureMutex;
TraceCapture* gCapture = nullptr;
}  // namespace

namespace detail {
std::atomic<bool> gTraceCaptureActive{false};

void deliverTraceEvent(std::uint32_t code, std::int64_t argument) {
  // Holding this lock through add keeps the capture from being destroyed in mid-delivery, as its
  // destructor needs the lock too.
  std::lock_guard lock(gCaptureMutex);
  if (gCapture != nullptr) gCapture->add(TraceEvent{code, argument});
}
}  // namespace detail

TraceCapture::TraceCapture() {
  std::lock_guard lock(gCaptureMutex);
  previous_ = gCapture;
  gCapture = this;
  detail::gTraceCaptureActive.store(true, std::memory_order_relaxed);
}

TraceCapture::~TraceCapture() {
  std::lock_guard lock(gCaptureMutex);
  gCapture = previous_;
  detail::gTraceCaptureActive.store(gCapture != nullptr, std::memory_order_relaxed);
}

std::vector<TraceEvent> TraceCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void TraceCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void TraceCapture::add(TraceEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

}  // namespace qb::platform
