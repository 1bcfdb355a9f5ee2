/*
 * CreateBackend splits the choice at its first colon. It builds an emulated SimSession for "sim"
 * and hands any other name to CreateSystemBackend, and a session from either path gets the
 * caller's options. SimSession passes the backend, clock, lock target, record place, rescan and
 * flash-file checks to a sim::Machine, which it either owns or borrows. Lock calls the Locked hook
 * only once a lock is held.
 */
#include "session/backend_session.h"

#include <filesystem>

#include "flash/controller.h"
#include "flash/spi.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::session {

// A missing or unreadable path sets `error` and gives false; both texts are read as UTF-8 through
// u8path.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b),
                                     error) &&
         !error;
}

namespace {

class SimSession : public BackendSession {
 public:
  // Nobody reads the request log here; a listing would add 393,216 entries to it, a
  // 1 MiB read a million and a half.
  explicit SimSession(std::unique_ptr<sim::Machine> machine)
      : own_(std::move(machine)), machine_(own_.get()) {
    machine_->set_recording(false);
  }
  // A machine the caller keeps, with its recording as the caller set it.
  explicit SimSession(sim::Machine& machine) : machine_(&machine) {}
  Backend& backend() override { return *machine_; }
  Clock& clock() override { return machine_->clock(); }
  std::string LastError() const override { return ""; }
  sim::Machine* machine() override { return machine_; }
  bool TakesSleepInhibitor() override { return machine_->takes_inhibitor(); }

  bool Start(std::string*) override {
    machine_->Open();
    return true;
  }
  void Stop() override { machine_->Close(); }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    const sim::Chip* chip = machine_->ChipAt(location);
    // Without a chip at the location, or with a chip held in memory, the target's path is empty.
    return {chip != nullptr ? chip->options().flash_path : std::string(), false, false};
  }
  UnfinishedPlace UnfinishedPlaceOf(uint16_t location) const override {
    const sim::Chip* chip = machine_->ChipAt(location);
    if (chip == nullptr || chip->options().flash_path.empty()) return {};
    // The record is the flash file's path with ".unfinished" appended; no chip or no file gives an
    // empty place.
    return {chip->options().flash_path + ".unfinished", false};
  }
  // The emulated controllers have no disks; the machine counts the requests.
  bool SystemRescan() override { return machine_->RescanDisks(); }

  bool IsFlashFile(const std::string& path) override {
    // Each KTX740's file is matched by identity, not by text, so another name or a link to it
    // still counts.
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
  std::unique_ptr<sim::Machine> own_;
  sim::Machine* machine_;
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
  // Only a held lock runs the hook; a busy or failed attempt is returned without touching the
  // chip.
  if (attempt.status == LockStatus::kHeld) Locked(location);
  return attempt;
}

BackendResult CreateBackend(const std::string& choice, const BackendOptions& options) {
  // With no colon, find gives npos, substr takes the whole text as the name and the options stay
  // empty; "sim:a=b" gives name "sim" and rest "a=b".
  const size_t colon = choice.find(':');
  const std::string name = choice.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : choice.substr(colon + 1);
  if (name == "sim") {
    std::string error;
    auto machine = sim::Machine::Create(rest, &error);
    // The options' own faults name the option; the rest are the flash file's (one
    // that cannot be opened or has the wrong size): the machine's, not the command
    // line's.
    if (!machine) {
      BackendResult failed;
      failed.usage_error =
          error.rfind("sim option", 0) == 0 || error.rfind("unknown sim option", 0) == 0;
      failed.error = "--backend sim: " + error;
      failed.emulated_error = error;
      return failed;
    }
    BackendResult result;
    result.session = std::make_unique<SimSession>(std::move(machine));
    result.session->set_options(options);
    return result;
  }
  bool known = false;
  BackendResult result = CreateSystemBackend(name, rest, options, &known);
  // A result for an unknown name is discarded below in favour of the usage error.
  if (result.session) result.session->set_options(options);
  if (known) return result;
  return BackendUsage("--backend: unknown backend '" + name + "' (" + kDefaultBackend +
                      " or sim[:OPTIONS])");
}

std::unique_ptr<BackendSession> EmulatedSession(sim::Machine& machine,
                                                const BackendOptions& options) {
  auto session = std::make_unique<SimSession>(machine);
  session->set_options(options);
  return session;
}

bool ReachesEveryController(Backend& backend, const std::function<std::string()>& last_error,
                            std::string* reason) {
  HwAccess hw(&backend);
  bool reached = true;
  // Returning false from the callback stops the walk at the first refusal.
  ForEachFunction(hw, 0, PciWalk::kVendor, [&](const PciFunctionId& id) {
    ControllerEntry entry;
    entry.vendorId = id.vendor;
    uint32_t class_dword = 0;
    // Functions of other vendors, or whose class or BAR5 cannot be read, are skipped rather than
    // counted as refusals.
    if (id.vendor != MakerVendorId || !hw.PciReadD(id.location, kPciClassRevision, &class_dword) ||
        !hw.PciReadD(id.location, kPciBar5, &entry.bar5)) {
      return true;
    }
    // The low byte of the class dword is the revision; shifting it out leaves the class code that
    // FlashRefusal checks.
    entry.classCode = class_dword >> 8;
    if (!FlashRefusal(entry).empty()) return true;
    PhysMapRecord record;
    record.length = 4;
    record.physical = entry.bar5 + kSpiCommand;
    if (backend.MapPhysical(&record) == 0) {
      *reason = last_error();
      if (reason->empty()) {
        *reason =
            "the registers of the KTX740 at " + LocationText(id.location) + " could not be mapped";
      }
      reached = false;
      return false;
    }
    backend.UnmapPhysical(&record);
    return true;
  });
  return reached;
}

}  // namespace ktx::session
