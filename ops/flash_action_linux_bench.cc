// Update of a 64 KiB and a 1 MiB image on the emulated chip with its default timings,
// on the virtual clock. Besides the wall time it reports per run:
//   chip_busy_s    the chip's own busy time: the erase plus one program time per word
//   simulated_s    virtual time the whole update took (presence check to verified)
//   sim_per_busy   their ratio: how far the engine's polling stays from the chip's limit
//   requests_per_byte  backend requests per programmed byte
//   peak_rss_MiB   the process's peak resident memory so far
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/surface.h"
#include "hw/backend.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx {
namespace {

constexpr uint16_t kLocation = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;

// Counts every request and passes it on.
class Counter : public Backend {
 public:
  explicit Counter(sim::Machine& machine) : machine_(machine) {}
  bool IsOpen() const override { return machine_.IsOpen(); }
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override {
    ++requests;
    return machine_.PortRead(port, value, width);
  }
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override {
    ++requests;
    return machine_.PortWrite(port, value, width);
  }
  uintptr_t MapPhysical(PhysMapRecord* record) override {
    ++requests;
    return machine_.MapPhysical(record);
  }
  bool UnmapPhysical(PhysMapRecord* record) override {
    ++requests;
    return machine_.UnmapPhysical(record);
  }
  uint32_t Load32(uintptr_t address) override {
    ++requests;
    return machine_.Load32(address);
  }
  void Store32(uintptr_t address, uint32_t value) override {
    ++requests;
    machine_.Store32(address, value);
  }

  uint64_t requests = 0;

 private:
  sim::Machine& machine_;
};

// Keeps the last status text; nothing is shown.
class QuietSurface : public Surface {
 public:
  void SetStatus(const std::string& text) override { status = text; }
  std::string Status() override { return status; }
  void SetGaugeRange(int, int) override {}
  void SetGauge(int) override {}
  void ShowMessage(const std::string&) override {}
  void ProcessMessages() override {}
  void SetField(Field, const std::string&) override {}
  void SetRunEnabled(bool) override {}
  void ClearControllers() override {}
  void AddController(const std::string&) override {}
  void SelectController(int) override {}
  FilterTexts Filters() override { return {}; }

  std::string status;
};

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Update(benchmark::State& state) {
  const uint32_t image_size = static_cast<uint32_t>(state.range(0));
  const std::string image_path = (std::filesystem::temp_directory_path() /
                                  ("ktx740-bench-" + std::to_string(image_size) + ".bin"))
                                     .string();
  {
    std::vector<char> image(image_size);
    for (uint32_t i = 0; i < image_size; ++i) image[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(image_path, std::ios::binary).write(image.data(), image.size());
  }
  sim::ChipOptions chip;  // default timings
  if (chip.size < image_size) chip.size = image_size;

  double simulated_us = 0;
  uint64_t requests = 0;
  std::string status;
  for (auto _ : state) {
    state.PauseTiming();
    VirtualClock clock;
    sim::Machine machine(clock);
    machine.set_recording(false);
    std::string error;
    if (!machine.AddKtx740(kLocation, 0x0740, kBar5, chip, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    machine.Open();
    Counter counter(machine);
    HwAccess hw(&counter);
    QuietSurface surface;
    ControllerList list;
    list.entries[0].location = kLocation;
    list.entries[0].bar5 = kBar5;
    list.count = 1;
    FlashActionInputs inputs;
    inputs.action = UpdateFlash;
    inputs.imagePath = image_path;
    state.ResumeTiming();

    const uint64_t start = clock.NowUs();
    RunFlashAction(hw, clock, surface, list, 0, inputs);
    simulated_us = static_cast<double>(clock.NowUs() - start);
    requests = counter.requests;
    status = surface.status;
  }
  std::filesystem::remove(image_path);
  if (status != "SPI Flash Updated Successfully.") {
    state.SkipWithError(("update failed: " + status).c_str());
    return;
  }
  const double words = (image_size + 3) / 4;
  const double busy_us = static_cast<double>(chip.erase_us) + words * chip.program_word_us;
  state.counters["chip_busy_s"] = busy_us / 1e6;
  state.counters["simulated_s"] = simulated_us / 1e6;
  state.counters["sim_per_busy"] = simulated_us / busy_us;
  state.counters["requests_per_byte"] = static_cast<double>(requests) / image_size;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.counters["rss_target_MiB"] = 3.0 * image_size / (1024.0 * 1024.0) + 16;
}
BENCHMARK(BM_Update)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ktx
