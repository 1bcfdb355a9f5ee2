#include "cli/backend_factory.h"

#include <cstdio>

#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::cli {
namespace {

class SimSession : public BackendSession {
 public:
  // The tool never reads the request log; a listing would add 393,216 entries to it.
  explicit SimSession(std::unique_ptr<sim::Machine> machine) : machine_(std::move(machine)) {
    machine_->set_recording(false);
  }
  Backend& backend() override { return *machine_; }
  Clock& clock() override { return machine_->clock(); }
  std::string LastError() const override { return ""; }
  sim::Machine* machine() override { return machine_.get(); }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    const sim::Chip* chip = machine_->ChipAt(location);
    return {chip != nullptr ? chip->options().flash_path : std::string(), false, false};
  }

 protected:
  // The chip took its contents from the flash file when the machine was built,
  // before the lock: another process may have written the file since.
  void Locked(uint16_t location) override {
    if (sim::Chip* chip = machine_->ChipAt(location)) chip->ReloadFile();
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace

BackendResult BackendUsage(const std::string& error) {
  BackendResult result;
  result.usage_error = true;
  result.error = error;
  return result;
}

LockAttempt BackendSession::Lock(uint16_t location) {
  LockAttempt attempt = LockController(LockTarget(location));
  if (attempt.status == LockStatus::kHeld) Locked(location);
  return attempt;
}

BackendResult CreateBackend(const std::string& choice) {
  const size_t colon = choice.find(':');
  const std::string name = choice.substr(0, colon);
  const std::string options = colon == std::string::npos ? "" : choice.substr(colon + 1);
  if (name == "sim") {
    std::string error;
    auto machine = sim::Machine::Create(options, &error);
    // The options' own faults name the option; the rest are the flash file's (one
    // that cannot be opened or has the wrong size): the machine's, not the command
    // line's.
    if (!machine &&
        (error.rfind("sim option", 0) == 0 || error.rfind("unknown sim option", 0) == 0)) {
      return BackendUsage("--backend sim: " + error);
    }
    if (!machine) {
      BackendResult failed;
      failed.error = "--backend sim: " + error;
      return failed;
    }
    BackendResult result;
    result.session = std::make_unique<SimSession>(std::move(machine));
    return result;
  }
  bool known = false;
  BackendResult result = CreateSystemBackend(name, options, &known);
  if (known) return result;
  return BackendUsage("--backend: unknown backend '" + name + "' (" + kDefaultBackend +
                      " or sim[:OPTIONS])");
}

}  // namespace ktx::cli
