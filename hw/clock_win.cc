/*
 * Implements RealClock on Windows with GetTickCount for the tick and the performance counter for
 * both the counter and NowUs.
 */
#include <windows.h>

#include "hw/clock.h"

namespace ktx {
namespace {

class WinClock : public Clock {
 public:
  uint32_t TickMs() override { return GetTickCount(); }
  int64_t CounterFrequency() override {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }
  int64_t CounterNow() override {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
  }
  uint64_t NowUs() override {
    const int64_t f = CounterFrequency();
    const int64_t c = CounterNow();
    // Splitting whole seconds from the remainder keeps the product small: f = 10000000 and c =
    // 25000003 give 2000000 + 500000 = 2500000 us.
    return static_cast<uint64_t>(c / f) * 1000000u + static_cast<uint64_t>(c % f) * 1000000u / f;
  }
};

}  // namespace

Clock& RealClock() {
  static WinClock clock;
  return clock;
}

}  // namespace ktx
