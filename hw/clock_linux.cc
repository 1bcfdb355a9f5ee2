/*
 * Implements RealClock on Linux from one CLOCK_MONOTONIC reading in nanoseconds. The tick, the
 * counter (one billion counts per second) and the microseconds are all derived from it.
 */
#include <time.h>

#include "hw/clock.h"

namespace ktx {
namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

class LinuxClock : public Clock {
 public:
  // The cast wraps the tick at 2^32 ms, as GetTickCount does.
  uint32_t TickMs() override { return static_cast<uint32_t>(MonotonicNs() / 1000000u); }
  int64_t CounterFrequency() override { return 1000000000; }
  int64_t CounterNow() override { return static_cast<int64_t>(MonotonicNs()); }
  uint64_t NowUs() override { return MonotonicNs() / 1000u; }
};

}  // namespace

Clock& RealClock() {
  static LinuxClock clock;
  return clock;
}

}  // namespace ktx
