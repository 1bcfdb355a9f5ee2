// The backend of --backend: this machine's ("linux[:sysfs=PATH,devmem=PATH,lockdir=PATH]"
// on Linux, "winio" on Windows) or "sim[:OPTIONS]", with what else depends on that
// choice: the lock that stands for a controller and the disk rescan. The emulated
// machine is here; this machine's backend in backend_factory_linux.cc and
// backend_factory_win.cc.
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

// This machine's backend, the default of --backend ("linux", "winio"), and the
// option's help text.
extern const char kDefaultBackend[];
extern const char kBackendHelp[];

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

  // What stands for the controller at `location` when it is locked: on Linux a lock
  // file per PCI location in the lock folder, on Windows a named mutex per PCI
  // location; on the emulated machine the controller's flash file (none when its chip
  // lives in this process alone).
  virtual ControllerLockTarget LockTarget(uint16_t location) const = 0;
  // Takes that lock without waiting (see LockController). Once it is held, the
  // controller is this process's until the lock goes.
  LockAttempt Lock(uint16_t location);
  // While the returned object lives, the backend serves requests on the registers of
  // the function at `location` alone, as a flash action on it needs: on Linux only its
  // resource5, never /dev/mem, and not at all once the function has left the bus or its
  // BAR5 has moved (LinuxBackend::Confine). Null where the backend has no such guard.
  virtual std::shared_ptr<void> ConfineTo(uint16_t location) {
    (void)location;
    return nullptr;
  }
  // Has the operating system rescan its disks, for a controller found in D3hot.
  // True when it was asked; the emulated machine has no disks and says false.
  virtual bool RescanDisks() { return false; }
  // What the last RescanDisks could not do (no host to ask, a host that refused),
  // in one line; empty when it did all it was asked to or has no such account.
  virtual std::string RescanNote() const { return ""; }

 protected:
  // Called once the lock on `location` is held.
  virtual void Locked(uint16_t location) { (void)location; }
};

struct BackendResult {
  std::unique_ptr<BackendSession> session;  // null on failure
  bool usage_error = false;  // the --backend text itself is wrong (exit 2), not the machine
  std::string error;         // one line
  std::string reason;        // the system's account behind `error`, when there is one
  // What the operator should know about the backend, opened or not (a driver file
  // that others could replace); empty when nothing.
  std::string warning;
};

BackendResult CreateBackend(const std::string& choice);

// This machine's backend `name` with its `options` (the text after the colon);
// *known is false when `name` is none of this platform's.
BackendResult CreateSystemBackend(const std::string& name, const std::string& options, bool* known);

// A usage error of the --backend text.
BackendResult BackendUsage(const std::string& error);

}  // namespace ktx::cli
