// One 32-bit register access through the Linux backend (map, load, unmap, as
// GetPhyMem makes it) on a fixture sysfs tree on tmpfs: a KTX740 whose resource5 is
// an 8 KiB file. The time per iteration is the time of one access.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hw/backend_linux.h"
#include "hw/hw_access.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBar5 = 0xFEBF0000;
constexpr uint32_t kSpiDataRegister = kBar5 + 0xCC;

// The tree lives in /dev/shm where there is one, so no disk is involved.
class FixtureTree {
 public:
  FixtureTree() {
    const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string pattern = (base / "ktx740-bench-sysfs-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) return;
    root_ = pattern;
    const fs::path device = root_ / "bus/pci/devices/0000:02:00.0";
    fs::create_directories(device);
    std::string config(256, '\0');
    config[0] = '\xE5';
    config[1] = '\x1C';
    std::ofstream(device / "config", std::ios::binary) << config;
    std::ofstream resource(device / "resource");
    for (int bar = 0; bar < 5; ++bar) {
      resource << "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    }
    resource << "0x00000000febf0000 0x00000000febf1fff 0x0000000000040200\n";
    std::ofstream(device / "resource5", std::ios::binary) << std::string(0x2000, '\0');
  }
  ~FixtureTree() {
    if (!root_.empty()) fs::remove_all(root_);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_LinuxRegisterAccess(benchmark::State& state) {
  const FixtureTree tree;
  if (tree.root().empty()) {
    state.SkipWithError("cannot make the fixture tree");
    return;
  }
  LinuxBackend backend(tree.root().string(), (tree.root() / "no-devmem").string());
  if (!backend.Open()) {
    state.SkipWithError(backend.last_error().c_str());
    return;
  }
  HwAccess hw(&backend);
  uint32_t value = 0;
  for (auto _ : state) {
    if (!hw.GetPhyMem(kSpiDataRegister, &value)) {
      state.SkipWithError(backend.last_error().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["target_ns"] = 1000;
}
BENCHMARK(BM_LinuxRegisterAccess)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ktx
