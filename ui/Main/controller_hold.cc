#include "ui/Main/controller_hold.h"

#include <cstdio>
#include <utility>

#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx {

std::string LockRefusalText(const LockAttempt& attempt, uint16_t location) {
  const std::string controller = LocationText(location);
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
    sim::Machine* emulated, std::function<ControllerLockTarget(uint16_t)> system_target) {
  return [emulated, system_target = std::move(system_target)](
             uint16_t location, LockRefusal* refusal) -> std::shared_ptr<void> {
    sim::Chip* chip = emulated != nullptr ? emulated->ChipAt(location) : nullptr;
    ControllerLockTarget target;
    if (emulated == nullptr) {
      target = system_target(location);
    } else if (chip != nullptr) {
      target.path = chip->options().flash_path;
    }
    LockAttempt attempt = LockController(target);
    if (attempt.status != LockStatus::kHeld) {
      *refusal = WindowLockRefusal(attempt, location);
      return nullptr;
    }
    if (chip != nullptr) chip->ReloadFile();
    return std::make_shared<ControllerLock>(std::move(attempt.lock));
  };
}

}  // namespace ktx
