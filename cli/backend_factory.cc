#include "cli/backend_factory.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "hw/backend_linux.h"
#include "hw/clock.h"
#include "hw/pci.h"
#include "ops/rescan_linux.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::cli {
namespace {

Clock* g_linux_clock = nullptr;  // set by ScopedLinuxClock

class LinuxSession : public BackendSession {
 public:
  LinuxSession(const std::string& sysfs, const std::string& devmem, std::string lockdir)
      : sysfs_(sysfs),
        lockdir_(std::move(lockdir)),
        clock_(g_linux_clock != nullptr ? *g_linux_clock : RealClock()),
        backend_(sysfs, devmem, clock_) {}
  bool Open() { return backend_.Open(); }
  Backend& backend() override { return backend_; }
  Clock& clock() override { return clock_; }
  std::string LastError() const override { return backend_.last_error(); }

  ControllerLockTarget LockTarget(uint16_t location) const override {
    return {lockdir_ + "/ktx740-" + SysfsName(location) + ".lock", true, true};
  }
  // The hosts of the sysfs tree that --backend names, never this machine's own
  // when another tree is given.
  bool RescanDisks() override { return RescanScsiHosts(sysfs_); }

 private:
  const std::string sysfs_;
  const std::string lockdir_;
  Clock& clock_;
  LinuxBackend backend_;
};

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
    sim::Chip* chip = machine_->ChipAt(location);
    if (chip == nullptr || chip->options().flash_path.empty()) return;
    std::ifstream file(chip->options().flash_path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.size() == chip->contents().size() && bytes != chip->contents()) {
      chip->SetContents(bytes);
    }
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

BackendResult Usage(const std::string& error) {
  BackendResult result;
  result.usage_error = true;
  result.error = error;
  return result;
}

BackendResult CreateLinux(const std::string& options) {
  std::string sysfs = "/sys";
  std::string devmem = "/dev/mem";
  std::string lockdir = kDefaultLockDir;
  size_t begin = 0;
  while (begin < options.size()) {
    size_t end = options.find(',', begin);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(begin, end - begin);
    const size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    if (equals == std::string::npos || equals + 1 == option.size() ||
        (key != "sysfs" && key != "devmem" && key != "lockdir")) {
      return Usage("--backend linux: unknown or malformed option '" + option +
                   "' (sysfs=PATH, devmem=PATH, lockdir=PATH)");
    }
    const std::string value = option.substr(equals + 1);
    (key == "sysfs" ? sysfs : key == "devmem" ? devmem : lockdir) = value;
    begin = end + 1;
  }
  auto session = std::make_unique<LinuxSession>(sysfs, devmem, lockdir);
  BackendResult result;
  if (!session->Open()) {
    result.error = session->LastError();
    return result;
  }
  result.session = std::move(session);
  return result;
}

}  // namespace

LockAttempt BackendSession::Lock(uint16_t location) {
  LockAttempt attempt = LockController(LockTarget(location));
  if (attempt.status == LockStatus::kHeld) Locked(location);
  return attempt;
}

BackendResult CreateBackend(const std::string& choice) {
  const size_t colon = choice.find(':');
  const std::string name = choice.substr(0, colon);
  const std::string options = colon == std::string::npos ? "" : choice.substr(colon + 1);
  if (name == "linux") return CreateLinux(options);
  if (name == "sim") {
    std::string error;
    auto machine = sim::Machine::Create(options, &error);
    if (!machine) return Usage("--backend sim: " + error);
    BackendResult result;
    result.session = std::make_unique<SimSession>(std::move(machine));
    return result;
  }
  return Usage("--backend: unknown backend '" + name + "' (linux or sim[:OPTIONS])");
}

std::string LocationText(uint16_t location) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", LocationBus(location), LocationDevice(location),
                LocationFunction(location));
  return text;
}

ScopedLinuxClock::ScopedLinuxClock(Clock& clock) : previous_(g_linux_clock) {
  g_linux_clock = &clock;
}

ScopedLinuxClock::~ScopedLinuxClock() { g_linux_clock = previous_; }

}  // namespace ktx::cli
