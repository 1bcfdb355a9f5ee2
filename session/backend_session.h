// The backend a front end drives: this machine's ("linux[:sysfs=PATH,devmem=PATH,
// lockdir=PATH]" on Linux, "winio[:allow-unsafe-folder]" on Windows) or the emulated
// machine ("sim[:OPTIONS]"), with what else depends on that choice: opening and
// closing it, the lock that stands for a controller, the disk rescan and the
// backend's warnings. The command line, the Qt window and the Win32 window all take
// their backend from here. The emulated machine is here; this machine's backend in
// backend_session_linux.cc and backend_session_win.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hw/backend.h"
#include "session/controller_lock.h"
#include "session/flash_history.h"
#include "session/flash_log.h"
#include "session/inhibitor.h"
#include "session/unfinished.h"

namespace ktx {
class Clock;
namespace sim {
class Machine;
}
}  // namespace ktx

namespace ktx::session {

// This machine's backend, the default of --backend ("linux", "winio"), and the
// option's help text.
extern const char kDefaultBackend[];
extern const char kBackendHelp[];

// What the caller chooses beyond the backend's own options.
struct BackendOptions {
  // Linux: what the session waits on instead of the operating system's clocks (a
  // test's fixture whose flash never answers then costs no real time). Not owned;
  // outlives the session. Null: the system's clocks.
  Clock* clock = nullptr;
  // Windows: asked, with the warning, whether to load the WinIo driver from a folder
  // that others than administrators could change. Null: the allow-unsafe-folder
  // option of the choice decides.
  std::function<bool(const std::string& warning)> plantingConsent;
  // Tests: what a flash action gets instead of the platform's sleep inhibitor and the
  // system log (SleepInhibitorFor, FlashLogFor). Unset: those, or none on the emulated
  // machine.
  InhibitorFactory inhibitor;
  FlashRecordSink flashLog;
  // Tests: the log the history command reads instead of the system's. Unset: that.
  FlashHistoryFactory flashHistory;
  // Tests: what RescanDisks does instead of asking the system (or, on the emulated
  // machine, counting the request). Unset: that.
  std::function<bool()> rescanDisks;
  // Windows: while a confinement (ConfineTo) lives, the WinIo driver keeps one mapping
  // of the controller's register window, so that a register access is one load or
  // store instead of a map and an unmap request (the command line). False: one map and
  // one unmap per word, as the window makes them.
  bool keepRegisterWindow = false;
};

// An open backend with the clock the flash engine waits on.
class BackendSession {
 public:
  virtual ~BackendSession() = default;
  virtual Backend& backend() = 0;
  virtual Clock& clock() = 0;
  // The backend's own account of its last failure (why a mapping was refused);
  // empty when it has none.
  virtual std::string LastError() const = 0;
  // The emulated machine, or null on real hardware. For tests, which drive its
  // switches; a front end asks the session instead.
  virtual sim::Machine* machine() { return nullptr; }
  bool emulated() { return machine() != nullptr; }
  // Whether a flash write here is kept from sleep by the system's inhibitor: on this
  // machine always, on the emulated one only with its `inhibit` option.
  virtual bool TakesSleepInhibitor() { return true; }
  // A signal (or console event) the session has noted that asks the tool to stop,
  // or 0. The front end asks at its safe points; the session never ends a request.
  virtual int StopPending() const { return 0; }

  // A window opens the session when it stands and closes it when it goes (the
  // command line keeps it open from CreateBackend to its end). On the emulated machine
  // the machine's bus is switched on and off. On this machine Start also makes sure
  // that every KTX740 present whose flash may be driven (FlashRefusal) has registers
  // this process can map, so that a listing never shows flash headers it could not
  // read: false otherwise, with *failure the backend's account.
  virtual bool Start(std::string* failure);
  virtual void Stop() {}

  // What stands for the controller at `location` when it is locked: on Linux a lock
  // file per PCI location in the lock folder, on Windows a named mutex per PCI
  // location; on the emulated machine the controller's flash file (none when its chip
  // lives in this process alone).
  virtual ControllerLockTarget LockTarget(uint16_t location) const = 0;
  // Where the record of an unfinished update of the controller at `location` is kept
  // (session/unfinished.h): on Linux in /var/lib/ktx740upd (--backend linux:statedir=),
  // on Windows in the program data folder, on the emulated machine beside the
  // controller's flash file (none for a flash held in memory).
  virtual UnfinishedPlace UnfinishedPlaceOf(uint16_t location) const {
    (void)location;
    return {};
  }
  // Takes that lock without waiting (see LockController). Once it is held, the
  // controller is this process's until the lock goes; on the emulated machine the
  // chip then takes its contents from its flash file again, which another process
  // may have written since.
  LockAttempt Lock(uint16_t location);
  // While the returned object lives, the backend serves requests on the registers of
  // the function at `location` alone, as a flash action on it needs: on Linux only its
  // resource5, never /dev/mem, and not at all once the function has left the bus or its
  // BAR5 has moved (LinuxBackend::Confine). On Windows, with keepRegisterWindow, one
  // mapping of the BAR5 read now serves the SPI engine's registers until it goes.
  // Null where the backend has no such guard.
  virtual std::shared_ptr<void> ConfineTo(uint16_t location) {
    (void)location;
    return nullptr;
  }
  // Has the operating system rescan its disks, for a controller found in D3hot.
  // True when it was asked; the emulated machine has no disks and counts the request.
  bool RescanDisks() { return options_.rescanDisks ? options_.rescanDisks() : SystemRescan(); }
  // What the last RescanDisks could not do (no host to ask, a host that refused),
  // in one line; empty when it did all it was asked to or has no such account.
  virtual std::string RescanNote() const { return ""; }

  // The emulated machine's flash files: whether `path` is one of them, by whatever
  // name (a backup's rename would put itself in its place), and why the file of the
  // controller at `location` missed a write (empty if it did not, and on this machine).
  virtual bool IsFlashFile(const std::string& path) {
    (void)path;
    return false;
  }
  virtual std::string FlashFileError(uint16_t location) {
    (void)location;
    return "";
  }

  // What the session was opened with beyond the backend's own options.
  const BackendOptions& options() const { return options_; }
  void set_options(const BackendOptions& options) { options_ = options; }

 protected:
  // Called once the lock on `location` is held.
  virtual void Locked(uint16_t location) { (void)location; }
  // The platform's part of RescanDisks.
  virtual bool SystemRescan() { return false; }

 private:
  BackendOptions options_;
};

struct BackendResult {
  std::unique_ptr<BackendSession> session;  // null on failure
  bool usage_error = false;  // the choice's text itself is wrong (exit 2), not the machine
  std::string error;         // one line
  // The emulated machine's own account of what is wrong (an option, a flash file), for
  // a front end that takes the options under another name (a window's --simulate);
  // empty unless the choice was "sim".
  std::string emulated_error;
  std::string reason;  // the system's account behind `error`, when there is one
  // The driver was not loaded because others than administrators could replace it;
  // `error` says so (the winio option allow-unsafe-folder loads it all the same).
  bool refused_planting = false;
  // What the operator should know about the backend, opened or not (a driver file
  // that others could replace); empty when nothing.
  std::string warning;
};

// The backend of `choice` ("sim:flash=/tmp/f.bin", "linux", ...), opened.
BackendResult CreateBackend(const std::string& choice, const BackendOptions& options = {});

// A session on an emulated machine that the caller has built and keeps (tests):
// Start opens it and Stop closes it, as on a machine of `--backend sim`.
std::unique_ptr<BackendSession> EmulatedSession(sim::Machine& machine,
                                                const BackendOptions& options = {});

// This machine's backend `name` with its `options` (the text after the colon);
// *known is false when `name` is none of this platform's.
BackendResult CreateSystemBackend(const std::string& name, const std::string& options,
                                  const BackendOptions& choices, bool* known);

// A usage error of the choice's text.
BackendResult BackendUsage(const std::string& error);

// Whether `backend` may reach the registers of every KTX740 present whose flash may be
// driven (FlashRefusal): each one's SPI command register is mapped and unmapped,
// never read or written. False at the first refusal, with *reason = `last_error()`
// (the backend's account of it), or a sentence naming the controller.
bool ReachesEveryController(Backend& backend, const std::function<std::string()>& last_error,
                            std::string* reason);

// Whether the UTF-8 paths `a` and `b` name one existing file, by whatever name or link.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace ktx::session
