/*
 * Each call takes the one mutex, so code under test may sleep on one thread while the test
 * advances or reads the clock from another.
 */
#include "support/FakeClock.h"

namespace qb::testing {

FakeClock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleepFor(duration span) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(span);
  now_ += span;
}

void FakeClock::advance(duration span) {
  std::lock_guard lock(mutex_);
  now_ += span;
}

std::vector<FakeClock::duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace qb::testing
