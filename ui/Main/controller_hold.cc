/*
 * Turns a session's lock attempt on a controller into what the window needs: either the lock, held
 * inside a shared_ptr<void>, or the refusal's status-box words and tooltip built from the
 * attempt's holder or reason.
 */
#include "ui/Main/controller_hold.h"

#include <cstdio>
#include <utility>

#include "hw/pci.h"

namespace ktx {

std::string LockRefusalText(const LockAttempt& attempt, uint16_t location) {
  const std::string controller = LocationText(location);
  // An attempt with no holder name is reported as "another program", both here and in the
  // status-box words below.
  if (attempt.status == LockStatus::kBusy) {
    return std::string("Controller ") + controller + " is in use by " +
           (attempt.holder.empty() ? std::string("another program") : attempt.holder) +
           "; nothing was done";
  }
  return std::string("Cannot lock controller ") + controller + ": " + attempt.reason;
}

LockRefusal WindowLockRefusal(const LockAttempt& attempt, uint16_t location) {
  LockRefusal refusal;
  refusal.detail = LockRefusalText(attempt, location);
  if (attempt.status == LockStatus::kBusy) {
    refusal.status = "Controller in use by " +
                     (attempt.holder.empty() ? std::string("another program") : attempt.holder);
  } else {
    refusal.status = "Cannot lock controller " + LocationText(location);
  }
  return refusal;
}

std::function<std::shared_ptr<void>(uint16_t, LockRefusal*)> ControllerHolder(
    session::BackendSession& session) {
  // The lambda captures `session` by reference, so the session must outlive every copy of the
  // returned function.
  return [&session](uint16_t location, LockRefusal* refusal) -> std::shared_ptr<void> {
    LockAttempt attempt = session.Lock(location);
    // Only a non-held attempt writes through `refusal`, so it must not be null then; a held lock
    // leaves it untouched.
    if (attempt.status != LockStatus::kHeld) {
      *refusal = WindowLockRefusal(attempt, location);
      return nullptr;
    }
    // The lock is moved into the shared pointer, so the hold lasts until the last copy of that
    // pointer goes; the tests see other lockers refused until then.
    return std::make_shared<ControllerLock>(std::move(attempt.lock));
  };
}

}  // namespace ktx
