#include "session/backend_session.h"

#include <cstdio>
#include <filesystem>

#include "flash/controller.h"
#include "flash/spi.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::session {
namespace {

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b),
                                     error) &&
         !error;
}

class SimSession : public BackendSession {
 public:
  // Nobody reads the request log here; a listing would add 393,216 entries to it, a
  // 1 MiB read a million and a half.
  explicit SimSession(std::unique_ptr<sim::Machine> machine) : machine_(std::move(machine)) {
    machine_->set_recording(false);
  }
  Backend& backend() override { return *machine_; }
  Clock& clock() override { return machine_->clock(); }
  std::string LastError() const override { return ""; }
  sim::Machine* machine() override { return machine_.get(); }

  bool Start(std::string*) override {
    machine_->Open();
    return true;
  }
  void Stop() override { machine_->Close(); }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    const sim::Chip* chip = machine_->ChipAt(location);
    return {chip != nullptr ? chip->options().flash_path : std::string(), false, false};
  }
  // The emulated controllers have no disks; the machine counts the requests.
  bool RescanDisks() override { return machine_->RescanDisks(); }

  bool IsFlashFile(const std::string& path) override {
    for (int i = 0; i < machine_->Ktx740Count(); ++i) {
      const std::string& flash = machine_->chip(i)->options().flash_path;
      if (!flash.empty() && SameFile(path, flash)) return true;
    }
    return false;
  }
  std::string FlashFileError(uint16_t location) override {
    const sim::Chip* chip = machine_->ChipAt(location);
    return chip != nullptr ? chip->file_error() : std::string();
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

bool BackendSession::Start(std::string* failure) {
  return ReachesEveryController(
      backend(), [this] { return LastError(); }, failure);
}

LockAttempt BackendSession::Lock(uint16_t location) {
  LockAttempt attempt = LockController(LockTarget(location));
  if (attempt.status == LockStatus::kHeld) Locked(location);
  return attempt;
}

BackendResult CreateBackend(const std::string& choice, const BackendOptions& options) {
  const size_t colon = choice.find(':');
  const std::string name = choice.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : choice.substr(colon + 1);
  if (name == "sim") {
    std::string error;
    auto machine = sim::Machine::Create(rest, &error);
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
  BackendResult result = CreateSystemBackend(name, rest, options, &known);
  if (known) return result;
  return BackendUsage("--backend: unknown backend '" + name + "' (" + kDefaultBackend +
                      " or sim[:OPTIONS])");
}

bool ReachesEveryController(Backend& backend, const std::function<std::string()>& last_error,
                            std::string* reason) {
  HwAccess hw(&backend);
  for (uint32_t walk = 0; walk <= 0xFFFF; ++walk) {
    const auto location = static_cast<uint16_t>(walk);
    ControllerEntry entry;
    uint32_t class_dword = 0;
    if (!hw.PciReadW(location, kPciVendorId, &entry.vendorId) || entry.vendorId != MakerVendorId ||
        !hw.PciReadD(location, kPciClassRevision, &class_dword) ||
        !hw.PciReadD(location, kPciBar5, &entry.bar5)) {
      continue;
    }
    entry.classCode = class_dword >> 8;
    if (!FlashRefusal(entry).empty()) continue;
    PhysMapRecord record;
    record.length = 4;
    record.physical = entry.bar5 + kSpiCommand;
    if (backend.MapPhysical(&record) == 0) {
      *reason = last_error();
      if (reason->empty()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the registers of the KTX740 at %02X:%02X.%X could not be mapped",
                      LocationBus(location), LocationDevice(location), LocationFunction(location));
        *reason = text;
      }
      return false;
    }
    backend.UnmapPhysical(&record);
  }
  return true;
}

}  // namespace ktx::session
