/*
 * Implements the one real clock of the process and a mutex-guarded fake clock whose times change
 * only through Set and Advance.
 */
#include "support/clock.h"

namespace support {

const Clock& RealTime() {
  // A function-local static is built once on first call, and every caller shares it.
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Set(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  // Returning before the lock means a zero or negative step never moves either time, so steady
  // time cannot go back.
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

}  // namespace support
