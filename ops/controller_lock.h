// An exclusive lock on one controller, held for the length of a flash action and of
// a read of its flash, so that two programs (or two runs of one) never drive the
// same controller's SPI engine at once. The lock is advisory: every front end of
// this tool takes it the same way. Platform parts in controller_lock_linux.cc.
#pragma once

#include <cstdint>
#include <string>

namespace ktx {

// The file whose lock stands for one controller. What that file is depends on the
// backend: a lock file per PCI location on a real machine, the flash file of an
// emulated one.
struct ControllerLockTarget {
  std::string path;            // empty: there is nothing to lock
  bool create = false;         // a lock file, made when missing; else the file must exist
  bool record_holder = false;  // once locked, the file holds this process's ID as text
};

struct LockAttempt;

// Holds the lock until it goes out of scope (or the process ends).
class ControllerLock {
 public:
  ControllerLock() = default;  // holds nothing
  ~ControllerLock();
  ControllerLock(ControllerLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  ControllerLock& operator=(ControllerLock&& other) noexcept;
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

 private:
  friend LockAttempt LockController(const ControllerLockTarget& target);
  void Release();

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
  // found out. kFailed: the system's account, naming the file.
  std::string holder;
  std::string reason;
};

// Takes the lock without waiting: one that is held elsewhere is kBusy at once.
LockAttempt LockController(const ControllerLockTarget& target);

}  // namespace ktx
