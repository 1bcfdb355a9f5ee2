// The clock seam: the millisecond tick and the high-resolution counter that the
// flash engine's waits read, and the time the emulated flash chip runs on.
#pragma once

#include <cstdint>

namespace ktx {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start; wraps at 2^32 like GetTickCount.
  virtual uint32_t TickMs() = 0;
  // Counts per second of the high-resolution counter.
  virtual int64_t CounterFrequency() = 0;
  virtual int64_t CounterNow() = 0;
  // Microseconds since an arbitrary start, for models that keep time (the emulated chip).
  virtual uint64_t NowUs() = 0;
};

// The operating system's clocks (clock_linux.cc / clock_win.cc).
Clock& RealClock();

// Time that moves only when read: every reading of the counter advances it by
// `step_us`, so a busy-wait spins a handful of times instead of burning real time,
// and a 33-second time-out takes milliseconds of wall time. The step is at least
// 1 us: a counter that never moved would hold a busy-wait forever.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(uint64_t step_us = 25) : step_us_(AtLeastOne(step_us)) {}

  uint32_t TickMs() override { return static_cast<uint32_t>(now_us_ / 1000); }
  int64_t CounterFrequency() override { return 1000000; }
  int64_t CounterNow() override {
    now_us_ += step_us_;
    return static_cast<int64_t>(now_us_);
  }
  uint64_t NowUs() override { return now_us_; }

  void Advance(uint64_t us) { now_us_ += us; }
  void set_step_us(uint64_t step_us) { step_us_ = AtLeastOne(step_us); }

 private:
  static uint64_t AtLeastOne(uint64_t step_us) { return step_us == 0 ? 1 : step_us; }

  uint64_t now_us_ = 0;
  uint64_t step_us_;
};

}  // namespace ktx
