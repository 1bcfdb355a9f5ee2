// The backend of --backend: "linux[:sysfs=PATH,devmem=PATH,lockdir=PATH]" or
// "sim[:OPTIONS]", with what else depends on that choice: the lock that stands for a
// controller and the disk rescan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hw/backend.h"
#include "ops/controller_lock.h"

namespace ktx {
class Clock;
namespace sim {
class Machine;
}
}  // namespace ktx

namespace ktx::cli {

// Where `--backend linux` keeps its lock files, one per PCI location.
inline constexpr char kDefaultLockDir[] = "/run/lock";

// An open backend with the clock the flash engine waits on.
class BackendSession {
 public:
  virtual ~BackendSession() = default;
  virtual Backend& backend() = 0;
  virtual Clock& clock() = 0;
  // The backend's own account of its last failure (why a mapping was refused);
  // empty when it has none.
  virtual std::string LastError() const = 0;
  // The emulated machine, or null on real hardware.
  virtual sim::Machine* machine() { return nullptr; }

  // What stands for the controller at `location` when it is locked: on this machine
  // a lock file per PCI location in the lock folder; on the emulated machine the
  // controller's flash file (none when its chip lives in this process alone).
  virtual ControllerLockTarget LockTarget(uint16_t location) const = 0;
  // Takes that lock without waiting (see LockController). Once it is held, the
  // controller is this process's until the lock goes.
  LockAttempt Lock(uint16_t location);
  // Has the operating system rescan its disks, for a controller found in D3hot.
  // True when it was asked; the emulated machine has no disks and says false.
  virtual bool RescanDisks() { return false; }

 protected:
  // Called once the lock on `location` is held.
  virtual void Locked(uint16_t location) { (void)location; }
};

struct BackendResult {
  std::unique_ptr<BackendSession> session;  // null on failure
  bool usage_error = false;  // the --backend text itself is wrong (exit 2), not the machine
  std::string error;         // one line
};

BackendResult CreateBackend(const std::string& choice);

// "02:00.0": a PCI location as --at takes it.
std::string LocationText(uint16_t location);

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
