// The driver requests of a 1 MiB update through the WinIo client (BM_WinIoUpdateRequests),
// counted at the client's system-call seam: every DeviceIoControl is one request to
// the driver, each of which Windows turns into a call into the kernel (and a map into
// a fresh mapping of physical memory into the process). The driver behind the seam is
// the emulated machine, on the virtual clock; the image is one as ktx740-mkimage makes
// it (a header, a 32 KiB option ROM, 0xFF to the end). Per run:
//   driver_requests  requests from the first to the last of the action
//   words_programmed program cycles sent
// kept:1 is the console program: the controller's BAR5 read (two port requests), its
// register window mapped once, the words that are all 0xFF left out of the programming,
// the mapping dropped at the end. kept:0 is the window: one map and one unmap for every
// register access, every word programmed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/spi.h"
#include "flash/surface.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "hw/winio.h"
#include "ops/flash_action.h"
#include "sim/chip.h"
#include "sim/image_builder.h"
#include "sim/machine.h"

namespace ktx {
namespace {

constexpr uint16_t kLocation = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;
constexpr uint32_t kImageSize = 1024 * 1024;
// What the console program keeps mapped from BAR5 on (session/backend_session_win.cc).
constexpr uint32_t kRegisterWindowBytes = kSpiData + 4;

// The Windows calls of the client with the emulated machine as its driver: the driver
// runs already, every shared object is an administrator's, and each DeviceIoControl
// is counted and carried out on the machine.
class EmulatedDriver : public WinIoSystem {
 public:
  explicit EmulatedDriver(sim::Machine& machine) : machine_(machine) {}

  uint64_t requests = 0;

  SysHandle CreateFileW(const std::u16string&, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return kDevice;
  }
  bool DeviceIoControl(SysHandle, uint32_t code, const void* in, uint32_t, void* out,
                       uint32_t) override {
    ++requests;
    PortRecord port{};
    PhysMapRecord record{};
    switch (code) {
      case kWinIoReadPort:
        std::memcpy(&port, in, sizeof port);
        return machine_.PortRead(port.port, static_cast<uint32_t*>(out), port.width);
      case kWinIoWritePort:
        std::memcpy(&port, in, sizeof port);
        return machine_.PortWrite(port.port, port.value, port.width);
      case kWinIoMapPhysical:
        std::memcpy(&record, in, sizeof record);
        if (machine_.MapPhysical(&record) == 0) return false;
        std::memcpy(out, &record, sizeof record);
        return true;
      case kWinIoUnmapPhysical:
        std::memcpy(&record, in, sizeof record);
        return machine_.UnmapPhysical(&record);
      default:
        return true;
    }
  }
  bool CloseHandle(SysHandle) override { return true; }
  SysHandle OpenSCManagerA(uint32_t) override { return kManager; }
  SysHandle CreateServiceW(SysHandle, const std::u16string&, const std::u16string&, uint32_t,
                           uint32_t, uint32_t, uint32_t, const std::u16string&) override {
    return 0;
  }
  SysHandle OpenServiceW(SysHandle, const std::u16string&, uint32_t) override { return kService; }
  bool QueryServiceStatusEx(SysHandle, void*, uint32_t, uint32_t*) override { return false; }
  bool StartServiceW(SysHandle) override { return false; }
  bool ControlService(SysHandle, uint32_t, void*) override { return true; }
  bool QueryServiceConfigW(SysHandle, ServiceConfig* config) override {
    config->start_type = win::kServiceDemandStart;
    config->binary_path = u"C:\\KTX740\\KtWinIo32.sys";
    return true;
  }
  bool DeleteService(SysHandle) override { return true; }
  bool CloseServiceHandle(SysHandle) override { return true; }
  uint32_t GetLastError() override { return last_error_; }
  void SetLastError(uint32_t code) override { last_error_ = code; }
  uintptr_t GetModuleHandleA(const char*) override { return 0; }
  uintptr_t GetProcAddress(uintptr_t, const char*) override { return 0; }
  bool IsWow64Process(uintptr_t, int*) override { return false; }
  uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size) override {
    const std::u16string path = u"C:\\KTX740\\ktx740upd.exe";
    if (path.size() >= size) return 0;
    path.copy(buffer, path.size());
    buffer[path.size()] = u'\0';
    return static_cast<uint32_t>(path.size());
  }
  SysHandle CreateMutexW(const std::u16string&) override { return ++next_named_; }
  SysHandle CreateEventW(const std::u16string&) override { return ++next_named_; }
  uint32_t WaitForSingleObject(SysHandle, uint32_t) override { return win::kWaitObject0; }
  bool ReleaseMutex(SysHandle) override { return true; }
  bool QueryHandleCount(SysHandle, uint32_t* count) override {
    *count = 1;
    return true;
  }
  bool GetObjectOwner(SysHandle, std::vector<uint8_t>* sid) override {
    *sid = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};  // S-1-5-32-544
    return true;
  }
  bool GetFileSecurityW(const std::u16string&, std::vector<uint8_t>*) override { return false; }
  uint32_t GetDriveTypeW(const std::u16string&) override { return win::kDriveFixed; }

 private:
  static constexpr SysHandle kDevice = 1, kManager = 2, kService = 3;
  sim::Machine& machine_;
  uint32_t last_error_ = 0;
  SysHandle next_named_ = 100;
};

// The client whose loads and stores reach the emulated machine's registers, as a real
// client's reach the controller's through the driver's mapping.
class EmulatedClient : public WinIoClient {
 public:
  EmulatedClient(WinIoSystem& system, sim::Machine& machine)
      : WinIoClient(system), machine_(machine) {}
  uint32_t Load32(uintptr_t address) override { return machine_.Load32(address); }
  void Store32(uintptr_t address, uint32_t value) override { machine_.Store32(address, value); }

 private:
  sim::Machine& machine_;
};

void BM_WinIoUpdateRequests(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  const std::vector<uint8_t> image = sim::ImageBuilder()
                                         .Version(1, 0, 3, 0)
                                         .OptionRomOffset(0x8000)
                                         .OptionRom(32 * 1024)
                                         .Size(kImageSize)
                                         .Build();
  uint32_t data_words = 0;
  for (uint32_t i = 0; i < kImageSize; i += 4) {
    if (image[i] != 0xFF || image[i + 1] != 0xFF || image[i + 2] != 0xFF || image[i + 3] != 0xFF) {
      ++data_words;
    }
  }

  uint64_t requests = 0;
  std::string status;
  for (auto _ : state) {
    VirtualClock clock;
    sim::Machine machine(clock);
    machine.set_recording(false);
    sim::ChipOptions chip;
    chip.size = kImageSize;
    std::string error;
    if (!machine.AddKtx740(kLocation, 0x0740, kBar5, chip, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    machine.Open();
    EmulatedDriver driver(machine);
    EmulatedClient client(driver, machine);
    if (!client.WinIoOpen()) {
      state.SkipWithError("the client did not open");
      return;
    }
    HwAccess hw(&client);
    RecordingSurface surface;
    ControllerList list;
    list.entries[0].location = kLocation;
    list.entries[0].bar5 = kBar5;
    list.count = 1;
    FlashActionInputs inputs;
    inputs.action = UpdateFlash;
    inputs.imagePath = "image.bin";  // names the image in the texts; never opened
    inputs.imageBytes = &image;
    inputs.skipErasedWords = kept;

    driver.requests = 0;
    if (kept) {
      uint32_t bar5 = 0;
      hw.PciReadD(kLocation, kPciBar5, &bar5);
      client.KeepMapping(bar5 & ~kPciBarFlagMask, kRegisterWindowBytes);
    }
    RunFlashAction(hw, clock, surface, list, 0, inputs);
    if (kept) client.DropKeptMapping();
    requests = driver.requests;
    status = surface.status;
    client.WinIoClose();
  }
  if (status != kActionTextUpdated) {
    state.SkipWithError(("update failed: " + status).c_str());
    return;
  }
  state.counters["driver_requests"] = static_cast<double>(requests);
  state.counters["words_programmed"] = kept ? data_words : kImageSize / 4;
}
BENCHMARK(BM_WinIoUpdateRequests)
    ->ArgNames({"kept"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace ktx
