// File: clock.h
//
// The time sources of the project behind one interface, so that tests set
// and move time instead of sleeping:
// - wall time (`Now`): what objects, conditions, events and log lines record;
// - steady time (`SteadyNow`): what rate limits, backoffs and durations
//   measure; it never goes back.
//
// Components take a `const support::Clock*` (null: the real clock) and read
// it through ClockOr:
//
//   const auto now = support::ClockOr(clock).Now();
//
//   support::FakeClock clock(start);   // a test
//   reconciler.clock = &clock;
//   clock.Advance(std::chrono::hours(1));
//
// Thread-safe; the fake clock too.
#pragma once

#include <chrono>
#include <mutex>

namespace support {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

// The one real clock of the process.
const Clock& RealTime();

// `clock`, or the real clock when null.
inline const Clock& ClockOr(const Clock* clock) { return clock != nullptr ? *clock : RealTime(); }

// A clock that moves only when told to. Its steady time starts at an
// arbitrary instant and moves with Advance only.
class FakeClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z unless given.
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;

  // Sets the wall time, which may go back as a real wall clock may; steady
  // time stays.
  void Set(WallTime t);
  // Moves both times forward by `d` (a negative `d` is ignored).
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
};

}  // namespace support
