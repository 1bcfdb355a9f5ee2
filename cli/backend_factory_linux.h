// What tests need of the Linux backend of --backend (backend_factory_linux.cc).
#pragma once

namespace ktx {
class Clock;
}

namespace ktx::cli {

// Where `--backend linux` keeps its lock files, one per PCI location: a folder of the
// tool's own that only root can write to, made when missing.
inline constexpr char kDefaultLockDir[] = "/run/ktx740upd";

// For tests: while one lives, `--backend linux` sessions wait on `clock` instead of
// the operating system's clocks, so that a fixture whose flash never answers costs no
// real time.
class ScopedLinuxClock {
 public:
  explicit ScopedLinuxClock(Clock& clock);
  ~ScopedLinuxClock();
  ScopedLinuxClock(const ScopedLinuxClock&) = delete;
  ScopedLinuxClock& operator=(const ScopedLinuxClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace ktx::cli
