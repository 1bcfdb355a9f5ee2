/*
 * Checks VirtualClock's contract: only counter reads and Advance move time, a zero step still
 * moves it, and the tick wraps like a 32-bit millisecond count. RealClock is only checked to run
 * forward.
 */
#include "hw/clock.h"

#include <gtest/gtest.h>

namespace ktx {
namespace {

TEST(VirtualClockTest, CounterReadsMoveTimeAndTheTickFollows) {
  VirtualClock clock(400);
  EXPECT_EQ(clock.CounterFrequency(), 1000000);
  EXPECT_EQ(clock.TickMs(), 0u);
  EXPECT_EQ(clock.CounterNow(), 400);
  EXPECT_EQ(clock.CounterNow(), 800);
  EXPECT_EQ(clock.TickMs(), 0u);  // the tick never moves time itself
  EXPECT_EQ(clock.CounterNow(), 1200);
  // The third read brings time to 1200 us, the first whole millisecond.
  EXPECT_EQ(clock.TickMs(), 1u);
  EXPECT_EQ(clock.NowUs(), 1200u);
  clock.Advance(2500);
  EXPECT_EQ(clock.NowUs(), 3700u);
  EXPECT_EQ(clock.TickMs(), 3u);
}

TEST(VirtualClockTest, StepZeroStillMovesSoABusyWaitEnds) {
  VirtualClock clock(0);
  const int64_t first = clock.CounterNow();
  EXPECT_GT(clock.CounterNow(), first);
  clock.set_step_us(0);
  const int64_t second = clock.CounterNow();
  EXPECT_GT(clock.CounterNow(), second);
}

TEST(VirtualClockTest, TickWrapsAt32BitsLikeTheSystemTick) {
  VirtualClock clock;
  // 2^32 ms in microseconds, less 2000 us, leaves the tick at 2^32 - 2.
  clock.Advance((uint64_t{1} << 32) * 1000 - 2000);  // 2 ms before the wrap
  EXPECT_EQ(clock.TickMs(), 0xFFFFFFFEu);
  const uint32_t start = clock.TickMs();
  clock.Advance(5000);
  EXPECT_EQ(clock.TickMs(), 3u);
  // Unsigned subtraction across the wrap still gives the elapsed 5 ms.
  EXPECT_EQ(clock.TickMs() - start, 5u);
}

TEST(RealClockTest, RunsForward) {
  Clock& clock = RealClock();
  EXPECT_GT(clock.CounterFrequency(), 0);
  const int64_t a = clock.CounterNow();
  const int64_t b = clock.CounterNow();
  // LE, not LT: two quick monotonic reads may be equal.
  EXPECT_LE(a, b);
  const uint64_t us = clock.NowUs();
  EXPECT_LE(us, clock.NowUs());
}

}  // namespace
}  // namespace ktx
