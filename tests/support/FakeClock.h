// A clock for tests: time moves only when a test advances it or when code sleeps on it, and every
// sleep is recorded instead of spent. Installs itself in the process context while it lives.
#pragma once

#include <mutex>
#include <vector>

#include "platform/base/ProcessContext.h"
#include "platform/base/ScopedOverride.h"

namespace qb::testing {

class FakeClock final : public qb::platform::Clock {
 public:
  FakeClock() : scope_(*this) {}

  time_point now() override;
  void sleepFor(duration span) override;

  void advance(duration span);
  /// The sleeps asked for, in order.
  std::vector<duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  std::vector<duration> sleeps_;
  qb::platform::ScopedOverride<qb::platform::Clock> scope_;
};

}  // namespace qb::testing
