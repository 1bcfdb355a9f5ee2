// One 32-bit register access through the Linux backend (map, load, unmap, as
// GetPhyMem makes it) on a fixture sysfs tree on tmpfs: a KTX740 whose resource5 is
// an 8 KiB file, outside and inside a confinement. The time per iteration is the time
// of one access; BM_PlainLoad is the load alone on the same kind of mapping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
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
    config[4] = '\x06';     // memory decoding and bus master on
    config[0x26] = '\xBF';  // BAR5 at 0xFEBF0000, as the resource file says
    config[0x27] = '\xFE';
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

// range(0) 1: confined to the controller, as during a flash action.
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
  if (state.range(0) != 0) backend.Confine(0x0200);
  HwAccess hw(&backend);
  uint32_t value = 0;
  for (auto _ : state) {
    if (!hw.GetPhyMem(kSpiDataRegister, &value)) {
      state.SkipWithError(backend.last_error().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["target_ns"] = 10;
}
BENCHMARK(BM_LinuxRegisterAccess)->ArgName("confined")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// The plain load of the same register on the same kind of mapping: what an access
// costs with no backend in between.
void BM_PlainLoad(benchmark::State& state) {
  const FixtureTree tree;
  const std::string path = (tree.root() / "bus/pci/devices/0000:02:00.0/resource5").string();
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  void* base = fd >= 0 ? mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
  if (fd >= 0) close(fd);
  if (base == MAP_FAILED) {
    state.SkipWithError("cannot map the fixture's resource5");
    return;
  }
  const auto* reg = reinterpret_cast<volatile const uint32_t*>(static_cast<uint8_t*>(base) +
                                                               (kSpiDataRegister - kBar5));
  for (auto _ : state) {
    uint32_t value = *reg;
    benchmark::DoNotOptimize(value);
  }
  munmap(base, 0x2000);
}
BENCHMARK(BM_PlainLoad)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace ktx
