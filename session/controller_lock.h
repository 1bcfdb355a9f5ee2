// An exclusive lock on one controller, held for the length of a flash action and of
// a read of its flash, so that two programs (or two runs of one) never drive the
// same controller's SPI engine at once. The lock is advisory: every front end of
// this tool takes it the same way. Platform parts in controller_lock_linux.cc (flock
// on a file) and controller_lock_win.cc (LockFileEx on a file, or a named mutex).
#pragma once

#include <cstdint>
#include <string>

namespace ktx {

// What stands for one controller when it is locked. That depends on the backend: a
// lock file per PCI location on a Linux machine, a named mutex per PCI location on a
// Windows one, the flash file of an emulated one.
struct ControllerLockTarget {
  std::string path;            // the file; empty with no mutex_name: nothing to lock
  bool create = false;         // a lock file, made when missing; else the file must exist
  bool record_holder = false;  // once locked, the file holds this process's ID as text
  // A lock file in a folder of the tool's own (Linux): the folder is made (mode 0755)
  // when missing, and refused when a user other than root or this one owns it or
  // could write to it; a lock file that neither owns is refused too. Otherwise any
  // user could make and hold the lock first, and keep every update out.
  bool private_folder = false;
  // Windows: a named mutex instead of a file ("Global\ktx740-0000:02:00.0"). A holder
  // that ends without letting it go leaves it abandoned, and the next one takes it.
  std::string mutex_name{};
};

struct LockAttempt;

// Holds the lock until it goes out of scope (or the process ends).
class ControllerLock {
 public:
  ControllerLock() = default;  // holds nothing
  ~ControllerLock() { Release(); }
  ControllerLock(ControllerLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  ControllerLock& operator=(ControllerLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

 private:
  friend LockAttempt LockController(const ControllerLockTarget& target);
  void Release();  // platform part: lets go of the lock and closes the handle

  intptr_t handle_ = -1;  // the open file that holds the lock
};

enum class LockStatus {
  kHeld,    // this process holds it (or there was nothing to lock)
  kBusy,    // another holder has it
  kFailed,  // the lock file could not be opened or locked
};

struct LockAttempt {
  LockStatus status = LockStatus::kFailed;
  ControllerLock lock;
  // kBusy: who holds it, "process 1234 (ktx740upd)", or empty when that cannot be
  // found out (always on Windows). kFailed: the system's account, naming the file.
  std::string holder;
  std::string reason;
};

// Takes the lock without waiting: one that is held elsewhere is kBusy at once.
LockAttempt LockController(const ControllerLockTarget& target);

// Windows: the named mutex that stands for the controller at `location` of this
// machine ("Global\ktx740-0000:02:00.0"), the same for every program of the tool.
ControllerLockTarget ControllerMutexTarget(uint16_t location);

}  // namespace ktx
