/*
 * Checks that the fake clock moves only when told, that Set moves wall time alone, that concurrent
 * Advance calls are all counted, and that ClockOr returns the given clock or falls back to the
 * real one.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace support {
namespace {

using namespace std::chrono;

TEST(FakeClock, MovesOnlyWhenTold) {
  const Clock::WallTime start = sys_days(year(2027) / 3 / 1);
  FakeClock clock(start);
  const Clock::SteadyTime steady = clock.SteadyNow();
  EXPECT_EQ(clock.Now(), start);

  clock.Advance(minutes(90));
  EXPECT_EQ(clock.Now(), start + minutes(90));
  EXPECT_EQ(clock.SteadyNow() - steady, minutes(90));

  // The wall time may be set back; steady time never goes back.
  clock.Set(start - hours(1));
  EXPECT_EQ(clock.Now(), start - hours(1));
  EXPECT_EQ(clock.SteadyNow() - steady, minutes(90));
  // A negative Advance is ignored, so steady time stays 90 minutes past its start.
  clock.Advance(-hours(1));
  EXPECT_EQ(clock.SteadyNow() - steady, minutes(90));
}

TEST(FakeClock, AdvancesFromManyThreads) {
  FakeClock clock;
  const Clock::WallTime start = clock.Now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(milliseconds(1));
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each add 1000 steps of 1 ms, 4 s in all; any lost update would show as less.
  EXPECT_EQ(clock.Now() - start, seconds(4));
}

TEST(ClockOr, FallsBackToTheRealClock) {
  FakeClock fake;
  EXPECT_EQ(&ClockOr(&fake), &fake);
  const auto before = system_clock::now();
  const auto now = ClockOr(nullptr).Now();
  EXPECT_GE(now, before);
  // The one-minute bound only shows that the real clock was read, leaving room for a slow machine.
  EXPECT_LE(now - before, minutes(1));
}

}  // namespace
}  // namespace support
