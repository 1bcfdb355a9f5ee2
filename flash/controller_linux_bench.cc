// One full controller listing (65,536 locations, three reads each) on the emulated
// machine and on this machine through sysfs. scripts/bench.sh runs it beside lspci.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "flash/controller.h"
#include "flash/surface_testutil.h"
#include "hw/backend_linux.h"
#include "hw/hw_access.h"
#include "sim/machine.h"

namespace ktx {
namespace {

void Listing(benchmark::State& state, Backend& backend) {
  HwAccess hw(&backend);
  RecordingSurface surface;
  surface.filters = {true, "", true, ""};  // every function: the most work per listing
  ControllerList list;
  int found = 0;
  for (auto _ : state) {
    found = ScanControllers(hw, surface, list);
    benchmark::DoNotOptimize(found);
  }
  state.counters["functions"] = found;
  if (!surface.messages.empty()) state.SkipWithError(surface.messages.front().c_str());
}

void BM_ListingEmulated(benchmark::State& state) {
  std::string error;
  std::unique_ptr<sim::Machine> machine = sim::Machine::Create("", &error);
  machine->set_recording(false);  // as the command-line tool runs it
  Listing(state, *machine);
}
BENCHMARK(BM_ListingEmulated)->Unit(benchmark::kMillisecond);

void BM_ListingLinux(benchmark::State& state) {
  LinuxBackend backend;
  if (!backend.Open()) {
    state.SkipWithError(backend.last_error().c_str());
    return;
  }
  Listing(state, backend);
}
BENCHMARK(BM_ListingLinux)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ktx
