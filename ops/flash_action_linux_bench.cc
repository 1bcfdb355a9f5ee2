// Update of a 64 KiB and a 1 MiB image on the emulated chip with its default timings,
// on the virtual clock. Besides the wall time it reports per run:
//   chip_busy_s    the chip's own busy time: the erase plus one program time per word
//   simulated_s    virtual time the whole update took (presence check to verified),
//                  on the virtual clock as the tool runs it: every counter reading
//                  moves it 25 us, so each 50 us poll pause counts as 75 us
//   sim_per_busy   simulated_s / chip_busy_s
//   real_per_busy_model  what the real clock would give: the same update on a clock
//                  that moves 1 us per reading (a pause counts as its 51 us), plus the
//                  processor time the engine itself took, over chip_busy_s
//   requests_per_byte  backend requests per programmed byte
//   peak_rss_MiB   the process's peak resident memory during this update alone (the
//                  peak is reset before it), so earlier benchmarks do not count
//   update_MiB     how much of that the update added to what the process held before
//
// Erase of a 512 KiB and a 16 MiB chip (BM_EraseBlankCheck): the time the erase spends
// reading the chip back to prove it blank, next to the chip's own erase time:
//   chip_erase_s     the chip's busy time of the erase (512 KiB: the emulator's default
//                    1.5 s; 16 MiB: 40 s, a typical 128 Mbit chip)
//   blank_check_s    wall time from the blank check's status text to the end
//   blank_check_cpu_s  the engine's and the emulated machine's processor time in it
//                    (what the wall time would be on an idle machine)
//   blank_check_per_erase  blank_check_cpu_s / chip_erase_s
//   blank_check_requests   backend requests the blank check made
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/spi.h"
#include "flash/surface.h"
#include "hw/backend.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "ops/flash_action.h"
#include "sim/chip.h"
#include "sim/image_builder.h"
#include "sim/machine.h"

namespace ktx {
namespace {

constexpr uint16_t kLocation = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;
// The counter step of the virtual clock the tool's emulated machine runs on
// (VirtualClock's default).
constexpr uint64_t kToolStepUs = 25;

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

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB; -1 when it cannot be read.
double StatusMiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kilobytes
    }
  }
  return -1;
}

// Sets the peak resident memory back to what the process holds now. False where the
// kernel does not allow it; the peak then covers the whole process's life.
bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double ThreadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct UpdateRun {
  bool ok = false;
  std::string status;
  double simulated_us = 0;
  double cpu_us = 0;  // the engine's and the emulated machine's own time
  uint64_t requests = 0;
};

std::vector<uint8_t> ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One update of the image at `image_path` on a fresh machine whose virtual clock
// moves `step_us` per counter reading.
UpdateRun RunUpdate(const sim::ChipOptions& chip, const std::string& image_path, uint64_t step_us,
                    std::string* error, bool skip_erased = false) {
  UpdateRun run;
  VirtualClock clock(step_us);
  sim::Machine machine(clock);
  machine.set_recording(false);
  if (!machine.AddKtx740(kLocation, 0x0740, kBar5, chip, error)) return run;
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
  const std::vector<uint8_t> image = ReadImage(image_path);
  inputs.imageBytes = &image;
  inputs.skipErasedWords = skip_erased;

  const uint64_t start = clock.NowUs();
  const double cpu_start = ThreadCpuUs();
  RunFlashAction(hw, clock, surface, list, 0, inputs);
  run.cpu_us = ThreadCpuUs() - cpu_start;
  run.simulated_us = static_cast<double>(clock.NowUs() - start);
  run.requests = counter.requests;
  run.status = surface.status;
  run.ok = run.status == "SPI Flash Updated Successfully.";
  return run;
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

  UpdateRun run;
  double rss_before = -1;
  double peak = -1;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = ResetPeakRss();
    rss_before = reset ? StatusMiB("VmRSS") : 0;
    state.ResumeTiming();
    run = RunUpdate(chip, image_path, kToolStepUs, &error);
    state.PauseTiming();
    peak = StatusMiB("VmHWM");
    state.ResumeTiming();
  }
  // The model of the real clock, outside the timed loop.
  const UpdateRun fine = RunUpdate(chip, image_path, 1, &error);
  std::filesystem::remove(image_path);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (!run.ok || !fine.ok) {
    state.SkipWithError(("update failed: " + (run.ok ? fine.status : run.status)).c_str());
    return;
  }
  const double words = (image_size + 3) / 4;
  const double busy_us = static_cast<double>(chip.erase_us) + words * chip.program_word_us;
  state.counters["chip_busy_s"] = busy_us / 1e6;
  state.counters["simulated_s"] = run.simulated_us / 1e6;
  state.counters["sim_per_busy"] = run.simulated_us / busy_us;
  state.counters["real_per_busy_model"] = (fine.simulated_us + run.cpu_us) / busy_us;
  state.counters["requests_per_byte"] = static_cast<double>(run.requests) / image_size;
  state.counters["peak_rss_MiB"] = peak;
  if (rss_before > 0) state.counters["update_MiB"] = peak - rss_before;
  state.counters["rss_target_MiB"] = 3.0 * image_size / (1024.0 * 1024.0) + 16;
}
// The update of a 1 MiB image with and without the skip of the words that are all
// 0xFF (range(1): 1 skips, as the command line does; 0 programs every word, as the
// window does), for an image as ktx740-mkimage makes it (range(0) 0: header, a 32 KiB
// option ROM at 0x8000, 0xFF padding) and one with no 0xFF word at all (range(0) 1),
// which the skip must not make slower. Per run:
//   words_programmed  program cycles sent
//   floor_s        the chip's own time: the erase plus, per word sent, its program
//                  time or the engine's 50 us poll pause, whichever is longer
//   simulated_s    virtual time of the whole update (see BM_Update)
//   cpu_s          the engine's and the emulated machine's processor time
//   cpu_ns_per_word  cpu_s per word of the image
void BM_UpdateSkip(benchmark::State& state) {
  constexpr uint32_t kImageSize = 1024 * 1024;
  const bool padded = state.range(0) == 0;
  const bool skip = state.range(1) != 0;
  std::vector<uint8_t> image;
  if (padded) {
    image = sim::ImageBuilder()
                .Version(1, 0, 3, 0)
                .OptionRomOffset(0x8000)
                .OptionRom(32 * 1024)
                .Size(kImageSize)
                .Build();
  } else {
    image.resize(kImageSize);
    for (uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  uint32_t data_words = 0;
  for (uint32_t i = 0; i < kImageSize; i += 4) {
    if (image[i] != 0xFF || image[i + 1] != 0xFF || image[i + 2] != 0xFF || image[i + 3] != 0xFF) {
      ++data_words;
    }
  }
  const std::string image_path = (std::filesystem::temp_directory_path() /
                                  ("ktx740-bench-skip-" + std::to_string(state.range(0)) + ".bin"))
                                     .string();
  std::ofstream(image_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  sim::ChipOptions chip;  // default timings
  chip.size = kImageSize;
  UpdateRun run;
  std::string error;
  for (auto _ : state) run = RunUpdate(chip, image_path, kToolStepUs, &error, skip);
  std::filesystem::remove(image_path);
  if (!error.empty() || !run.ok) {
    state.SkipWithError((error.empty() ? "update failed: " + run.status : error).c_str());
    return;
  }
  const uint32_t sent = skip ? data_words : kImageSize / 4;
  state.counters["words_programmed"] = sent;
  // Each word sent waits for the chip at least one poll pause (or its program time).
  const double word_us =
      static_cast<double>(std::max<uint64_t>(chip.program_word_us, kSpiPollPauseUs));
  state.counters["floor_s"] = (static_cast<double>(chip.erase_us) + sent * word_us) / 1e6;
  state.counters["simulated_s"] = run.simulated_us / 1e6;
  state.counters["cpu_s"] = run.cpu_us / 1e6;
  state.counters["cpu_ns_per_word"] = run.cpu_us * 1e3 / (kImageSize / 4);
}
BENCHMARK(BM_UpdateSkip)
    ->ArgNames({"no_ff_words", "skip"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Notes the wall time and request count when the blank check starts.
class BlankCheckSurface : public QuietSurface {
 public:
  explicit BlankCheckSurface(const Counter& counter) : counter_(counter) {}
  void SetStatus(const std::string& text) override {
    QuietSurface::SetStatus(text);
    if (text == kActionTextBlankCheck) {
      started = std::chrono::steady_clock::now();
      cpu_at_start = ThreadCpuUs();
      requests_at_start = counter_.requests;
    }
  }
  std::chrono::steady_clock::time_point started;
  double cpu_at_start = 0;
  uint64_t requests_at_start = 0;

 private:
  const Counter& counter_;
};

void BM_EraseBlankCheck(benchmark::State& state) {
  sim::ChipOptions chip;
  chip.size = static_cast<uint32_t>(state.range(0));
  chip.erase_us = static_cast<uint64_t>(state.range(1)) * 1000;
  double blank_s = 0;
  double blank_cpu_s = 0;
  uint64_t requests = 0;
  std::string status;
  for (auto _ : state) {
    VirtualClock clock(kToolStepUs);
    sim::Machine machine(clock);
    machine.set_recording(false);
    std::string error;
    if (!machine.AddKtx740(kLocation, 0x0740, kBar5, chip, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    machine.Open();
    Counter counter(machine);
    HwAccess hw(&counter);
    BlankCheckSurface surface(counter);
    ControllerList list;
    list.entries[0].location = kLocation;
    list.entries[0].bar5 = kBar5;
    list.count = 1;
    FlashActionInputs inputs;
    inputs.action = EraseFlash;
    RunFlashAction(hw, clock, surface, list, 0, inputs);
    const auto end = std::chrono::steady_clock::now();
    blank_cpu_s = (ThreadCpuUs() - surface.cpu_at_start) / 1e6;
    blank_s = std::chrono::duration<double>(end - surface.started).count();
    requests = counter.requests - surface.requests_at_start;
    status = surface.status;
  }
  if (status != kActionTextErased) {
    state.SkipWithError(("erase failed: " + status).c_str());
    return;
  }
  const double erase_s = static_cast<double>(chip.erase_us) / 1e6;
  state.counters["chip_erase_s"] = erase_s;
  state.counters["blank_check_s"] = blank_s;
  state.counters["blank_check_cpu_s"] = blank_cpu_s;
  state.counters["blank_check_per_erase"] = blank_cpu_s / erase_s;
  state.counters["blank_check_requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_EraseBlankCheck)
    ->Args({512 * 1024, 1500})
    ->Args({16 * 1024 * 1024, 40000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_Update)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace ktx
