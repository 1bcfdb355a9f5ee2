// Test helpers of the flash action runner: one emulated controller with a tap on its
// memory accesses, listed as entry 0, and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx::flash_action_testutil {

namespace fs = std::filesystem;

constexpr uint16_t kLocation = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;
constexpr uint32_t kChipSize = 64 * 1024;
// Every counter reading moves the virtual clock this far: a 33-second wait polls
// about 70,000 times instead of half a million.
constexpr uint64_t kClockStepUs = 250;

inline constexpr char kUpdatedNotice[] =
    "SPI flash updated successfully. Please reboot PC to let the change take effect.";
inline constexpr char kErasedNotice[] =
    "SPI flash erased successfully. Please reboot PC to let the change take effect.";

inline std::vector<uint8_t> Pattern(size_t size, uint8_t mul, uint8_t add) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * mul + add);
  return bytes;
}

// `bytes` from address 0 of a chip of `size`, erased beyond.
inline std::vector<uint8_t> FlashImage(const std::vector<uint8_t>& bytes, size_t size) {
  std::vector<uint8_t> flash(size, 0xFF);
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), size), flash.begin());
  return flash;
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Of `indices` (requests that open or are a store), all but the stores to the address
// register of long reads: of those the first and last 4 and every 4096th. `offset`
// is how far the store lies from its index (1 after a map, 0 for the store itself).
inline std::vector<size_t> SampleAddressWrites(const std::vector<sim::Request>& requests,
                                               const std::vector<size_t>& indices, size_t offset) {
  std::vector<size_t> address;
  std::vector<size_t> kept;
  for (size_t index : indices) {
    if (requests[index + offset].address == kBar5 + kSpiAddress) {
      address.push_back(index);
    } else {
      kept.push_back(index);
    }
  }
  for (size_t k = 0; k < address.size(); ++k) {
    if (k < 4 || k + 4 >= address.size() || k % 4096 == 0) kept.push_back(address[k]);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// One memory access as the engine made it, with the command word it ran under.
struct Access {
  bool store;
  uint32_t physical;
  uint32_t value;
  uint32_t command;  // the last word written to SpiCommand

  bool Is(uint32_t cmd, bool is_store) const {
    return command == cmd && store == is_store && physical == kBar5 + kSpiData;
  }
};

// Passes every request on to the machine and shows each memory access to the test,
// so that a fault switch can be thrown at an exact point of an action.
class Tap : public Backend {
 public:
  explicit Tap(sim::Machine& machine) : machine_(machine) {}

  bool IsOpen() const override { return machine_.IsOpen(); }
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override {
    return machine_.PortRead(port, value, width);
  }
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override {
    return machine_.PortWrite(port, value, width);
  }
  uintptr_t MapPhysical(PhysMapRecord* record) override {
    const uintptr_t mapped = machine_.MapPhysical(record);
    physical_ = static_cast<uint32_t>(record->physical);
    return mapped;
  }
  bool UnmapPhysical(PhysMapRecord* record) override { return machine_.UnmapPhysical(record); }
  uint32_t Load32(uintptr_t address) override {
    const uint32_t value = machine_.Load32(address);
    Seen({false, physical_, value, command_});
    return value;
  }
  void Store32(uintptr_t address, uint32_t value) override {
    if (lose_store && lose_store(Access{true, physical_, value, command_})) return;
    machine_.Store32(address, value);
    if (physical_ == kBar5 + kSpiCommand) command_ = value;
    Seen({true, physical_, value, command_});
  }

  // A store for which this is true is lost on the way, as a posted write may be: it
  // never reaches the machine, and nobody is told.
  std::function<bool(const Access&)> lose_store;
  // Called after every access that arrived; counts of the kinds tests look for.
  std::function<void(const Access&)> on_access;
  int status_reads = 0;
  int programmed_words = 0;
  int erases = 0;
  int read_commands = 0;

 private:
  void Seen(const Access& access) {
    if (access.Is(kSpiCmdReadStatus, false)) ++status_reads;
    if (access.Is(kSpiCmdPageProgram, true)) ++programmed_words;
    if (access.Is(kSpiCmdChipErase, true)) ++erases;
    if (access.store && access.physical == kBar5 + kSpiCommand && access.value == kSpiCmdReadData) {
      ++read_commands;
    }
    if (on_access) on_access(access);
  }

  sim::Machine& machine_;
  uint32_t physical_ = 0;
  uint32_t command_ = 0;
};

// One emulated controller with its chip, listed as entry 0, and a scratch folder.
class Rig {
 public:
  explicit Rig(const std::string& name, const sim::ChipOptions& options = DefaultChip(),
               const std::vector<uint8_t>& initial = Pattern(kChipSize, 7, 3))
      : machine_(clock_), tap_(machine_), hw_(&tap_) {
    dir_ = fs::temp_directory_path() /
           ("ktx740-action-" + name + "-" + std::to_string(std::random_device()()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string error;
    ok_ = machine_.AddKtx740(kLocation, 0x0740, kBar5, options, initial, &error);
    EXPECT_TRUE(ok_) << error;
    machine_.Open();
    // A 33-second wait makes millions of requests; tests that compare them turn it on.
    machine_.set_recording(false);
    ControllerEntry& entry = list_.entries[0];
    entry.SetLocation(LocationBus(kLocation), LocationDevice(kLocation),
                      LocationFunction(kLocation));
    entry.location = kLocation;
    entry.vendorId = MakerVendorId;
    entry.deviceId = 0x0740;
    entry.classCode = 0x010601;
    entry.bar5 = kBar5;
    list_.count = 1;
    list_.selectedIndex = 0;
    before_ = chip().contents();
  }
  ~Rig() { fs::remove_all(dir_); }

  static sim::ChipOptions DefaultChip() {
    sim::ChipOptions chip;
    chip.size = kChipSize;
    return chip;
  }

  void Run(const FlashActionInputs& inputs, int index = 0) {
    const uint64_t start = clock_.NowUs();
    succeeded_ = RunFlashAction(hw_, clock_, surface_, list_, index, inputs, &report_, setup_);
    elapsed_ms_ = (clock_.NowUs() - start) / 1000;
  }
  FlashActionInputs Update(const std::vector<uint8_t>& image) { return File(UpdateFlash, image); }
  // The image as a front end hands it over: checked, its bytes kept for the action.
  FlashActionInputs File(int action, const std::vector<uint8_t>& image) {
    FlashActionInputs inputs;
    inputs.action = action;
    inputs.imagePath = Path("image.bin");
    WriteBytes(inputs.imagePath, image);
    images_.push_back(image);
    inputs.imageBytes = &images_.back();
    return inputs;
  }
  FlashActionInputs Backup(const std::string& size, const std::string& name = "backup.bin") {
    FlashActionInputs inputs;
    inputs.action = BackupSpecifiedSize;
    inputs.backupSizeText = size;
    inputs.backupPath = Path(name);
    return inputs;
  }
  // Throws the chip's WIP-stuck switch after the access for which `when` is true.
  void StickWipAfter(std::function<bool(const Tap&, const Access&)> when) {
    tap_.on_access = [this, when](const Access& access) {
      if (when(tap_, access)) chip().set_wip_stuck(true);
    };
  }
  // From the access for which `when` is true on, the engine's data register can no
  // longer be mapped: the flash cannot be read.
  void FailDataAfter(std::function<bool(const Tap&, const Access&)> when) {
    tap_.on_access = [this, when](const Access& access) {
      if (when(tap_, access)) machine_.FailMapAt(kBar5 + kSpiData);
    };
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  sim::Chip& chip() { return *machine_.chip(0); }
  const std::vector<uint8_t>& before() const { return before_; }

  VirtualClock clock_{kClockStepUs};
  sim::Machine machine_;
  Tap tap_;
  HwAccess hw_;
  RecordingSurface surface_;
  ControllerList list_;
  fs::path dir_;
  bool ok_ = false;
  uint64_t elapsed_ms_ = 0;
  bool succeeded_ = false;  // what the last run returned
  FlashActionReport report_;
  // What the runs are handed: the rig's own running flag, and no buffer limit unless
  // a test sets one.
  bool running_ = false;
  FlashActionSetup setup_{&running_};

 private:
  std::vector<uint8_t> before_;
  std::list<std::vector<uint8_t>> images_;  // the bytes File hands out, for the rig's life
};

}  // namespace ktx::flash_action_testutil
