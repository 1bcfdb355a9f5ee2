// read_flash_header_version over a whole 1 MiB search: a header without an end
// marker on the emulated machine, chip latency zero, so the time is the engine's and
// the backend's own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "flash/header.h"
#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx {
namespace {

constexpr uint32_t kBar5 = 0xFEBF0000;

void BM_ReadFlashHeaderVersionNoEndMarker(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  VirtualClock clock;
  sim::Machine machine(clock);
  machine.Open();
  sim::ChipOptions options;
  options.size = kHeaderFlashSearchLimit;
  options.program_word_us = 0;
  options.erase_us = 0;
  std::vector<uint8_t> image(options.size, 0);  // no flag bit anywhere after entry 0
  image[kHeaderVendorOffset] = MakerVendorId & 0xFF;
  image[kHeaderVendorOffset + 1] = MakerVendorId >> 8;
  std::string error;
  if (!machine.AddKtx740(PackLocation(3, 0, 0), 0x0740, kBar5, options, image, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  machine.set_recording(recording);
  HwAccess hw(&machine);
  RecordingSurface surface;
  SpiController spi(hw, clock, surface, kBar5);

  size_t requests = 0;
  for (auto _ : state) {
    machine.ClearRequests();
    std::string version;
    uint8_t flag = 0;
    HeaderOutcome outcome = HeaderVersionFound;
    const bool found = read_flash_header_version(spi, &version, &flag, &outcome);
    benchmark::DoNotOptimize(found);
    if (found || outcome != HeaderMissing) state.SkipWithError("the search found a header");
    requests = machine.requests().size();
  }
  const double bytes = kHeaderFlashSearchLimit;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHeaderFlashSearchLimit);
  if (recording) {
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["requests/byte"] = static_cast<double>(requests) / bytes;
  }
}
// 0: the machine keeps no log (the command-line tool's case); 1: every request logged.
BENCHMARK(BM_ReadFlashHeaderVersionNoEndMarker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ktx
