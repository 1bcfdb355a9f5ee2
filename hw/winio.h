// The WinIo driver client: makes sure the WinIo kernel driver runs as the service
// "WINIO", opens its device "\\.\WINIO" and carries out the four backend
// primitives as the driver's I/O control requests. At the end it releases and
// closes the device and stops and removes the service.
//
// Several programs may use the one driver at a time (the window, one or more
// ktx740upd.exe); only the last one out stops and removes the service. Each program
// holds a handle to the named event kWinIoUsersName from its open to its close, and
// the number of handles to that event is the number of programs using the driver:
// Windows closes the handles of a process that ends without cleaning up, so a
// program that dies counts no longer. The named mutex kWinIoGuardName makes each
// open and close one step for the others: an open never sees the service half
// removed, and a close never removes it under an open that is installing it.
//
// A configuration read is two requests, the address written to port 0xCF8 and the
// data read from 0xCFC..0xCFF, and the data port answers for the address last written
// by any program. The named mutex kWinIoConfigName is held from the address write to
// the data read that follows it, so that the pairs of all programs on the driver never
// interleave. It is let go at the data read, at any other request, and at the close.
//
// Anyone may create a named object in the global namespace, so these objects are
// created with the Administrators group as their owner, which only an administrator's
// program can give; an open that finds one with another owner (made first by a
// program that wants the tool to fail, or to leave the driver loaded) refuses, and a
// close goes on without it. A "WINIO" service whose driver is not this program's
// driver file belongs to another product: it is never used, stopped or removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "hw/backend.h"
#include "hw/winio_system.h"

namespace ktx {

// The driver's I/O control codes: device type 0x8010, buffered, any access.
constexpr uint32_t kWinIoMapPhysical = 0x80102040;    // PhysMapRecord in and out
constexpr uint32_t kWinIoUnmapPhysical = 0x80102044;  // PhysMapRecord in
constexpr uint32_t kWinIoRelease = 0x8010204C;        // nothing in or out
constexpr uint32_t kWinIoReadPort = 0x80102050;       // PortRecord in, 4 bytes out
constexpr uint32_t kWinIoWritePort = 0x80102054;      // PortRecord in

constexpr char16_t kWinIoServiceName[] = u"WINIO";
constexpr char16_t kWinIoDevicePath[] = u"\\\\.\\WINIO";
constexpr char16_t kWinIoDriver64[] = u"KtWinIo64.sys";  // 64-bit Windows
constexpr char16_t kWinIoDriver32[] = u"KtWinIo32.sys";
// Wide characters of the driver path, terminator included.
constexpr uint32_t kWinIoDriverPathSize = 256;
// Shared by every program that uses the driver (see above).
constexpr char16_t kWinIoGuardName[] = u"Global\\ktx740-winio-guard";
constexpr char16_t kWinIoUsersName[] = u"Global\\ktx740-winio-users";
constexpr char16_t kWinIoConfigName[] = u"Global\\ktx740-pci-config";
// How long an open or close waits for another one's to end: an install that loads a
// driver takes a moment, never this long. An open that waits longer fails with
// WAIT_TIMEOUT; a close goes on without the guard.
constexpr uint32_t kWinIoGuardWaitMs = 60000;
// How long an address write waits for another program's configuration read to end:
// one takes two requests. A write that waits longer fails with WAIT_TIMEOUT.
constexpr uint32_t kWinIoConfigWaitMs = 10000;

// The port request's record: 7 bytes, packed, little-endian.
#pragma pack(push, 1)
struct PortRecord {
  uint16_t port;
  uint32_t value;  // the value to write; not meaningful for a read
  uint8_t width;   // 1, 2 or 4 bytes
};
#pragma pack(pop)
static_assert(sizeof(PortRecord) == 7, "PortRecord is the driver's 7-byte record");

// Word size of the process the client runs in. The product is a 32-bit program,
// which asks IsWow64Process whether Windows is 64-bit; a 64-bit process runs only on
// 64-bit Windows and never under WOW64.
enum class ProcessBits { k32, k64 };

// IsWow64Process for the current process, looked up in "kernel32" at run time
// (GetModuleHandleA, GetProcAddress); false where the function does not exist or
// the call fails.
bool RunsUnderWow64(WinIoSystem& system);

// What the command line and the window say when the driver does not open:
// "Initialize WinIo failed, error code = %d" with the system's error code, signed.
std::string WinIoOpenFailureText(uint32_t error);

class WinIoClient : public Backend {
 public:
  // `system` outlives the client. The device starts closed.
  explicit WinIoClient(WinIoSystem& system, ProcessBits bits = ProcessBits::k32)
      : system_(system), bits_(bits) {}
  WinIoClient(const WinIoClient&) = delete;
  WinIoClient& operator=(const WinIoClient&) = delete;

  // True: the device is open. False: it is closed and the thread's last error is
  // the code of the step that failed. A driver path longer than the buffer fails
  // with ERROR_FILENAME_EXCED_RANGE before any service-manager call; a new service
  // found neither stopped nor stop-pending fails with
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL. The device is used at once only when the
  // "WINIO" service is this program's; while another program uses the driver, a
  // device that does not open at once is opened shared, never installed anew under
  // it. Before installing, the driver's location is checked (driver_planting.h): a
  // finding refuses the open unless the planting consent accepts it. A refusal of the
  // open's own (refusal()) leaves ERROR_SERVICE_EXISTS for another product's service,
  // ERROR_ACCESS_DENIED otherwise.
  bool WinIoOpen();
  // Drops the kept mapping and releases and closes the device if it is open; then
  // RemoveDriverService, unless another program still uses the driver (true then).
  // Safe to call from another thread while this one makes requests (a console that
  // is closed, a crash): every request and the close take turns, and a request after
  // the close fails at once.
  bool WinIoClose();

  bool RunsUnderWow64();
  // The driver file WinIoOpen has Windows load: "KtWinIo64.sys" on 64-bit Windows
  // (a 64-bit process, or a 32-bit one under WOW64), else "KtWinIo32.sys". Only a
  // 32-bit process asks IsWow64Process.
  std::u16string DriverFileName();
  bool InstallDriverService(const std::u16string& driver_path);
  // Stop, then delete when demand-start: only a service whose driver is this
  // program's driver file; another one is left as it is (false, ERROR_SERVICE_EXISTS).
  bool RemoveDriverService();

  // Asked with the finding when the driver's location could be changed by others than
  // administrators: true loads the driver all the same (the finding then stays in
  // planting_warning()). Without one, such an open is refused.
  using PlantingConsent = std::function<bool(const std::string& warning)>;
  void set_planting_consent(PlantingConsent consent) { consent_ = std::move(consent); }

  // The driver path the last WinIoOpen formed (empty until then).
  const std::u16string& driver_path() const { return driver_path_; }
  // What the last WinIoOpen found before installing the service: who else could
  // replace the driver (driver_planting.h); empty when nobody, or when it installed
  // nothing.
  const std::string& planting_warning() const { return planting_warning_; }
  // Why the last WinIoOpen refused of its own accord, in one line: another product's
  // "WINIO" service (naming its driver), a shared object not made by an administrator,
  // a driver location others could change that was not accepted. Empty otherwise.
  const std::string& refusal() const { return refusal_; }
  // The refusal is the driver location's finding, which the consent did not accept.
  bool refused_planting() const { return refused_planting_; }

  bool IsOpen() const override { return device_ != kInvalidHandle; }
  // A write to 0xCF8 first takes the configuration mutex (see above); a read of
  // 0xCFC..0xCFF lets it go once answered.
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
  uintptr_t MapPhysical(PhysMapRecord* record) override;
  bool UnmapPhysical(PhysMapRecord* record) override;

  // Keeps one mapping of `length` bytes at `physical` (a controller's register window,
  // for the length of an action) until DropKeptMapping or the close: a 32-bit access
  // that lies wholly inside it is then one load or store, with no driver request
  // (LoadKept32, StoreKept32). The mapping is of physical addresses: a BAR that has
  // moved lies elsewhere, and its accesses are not served from it. A mapping kept
  // before is dropped first. False, with nothing kept, when the map fails.
  bool KeepMapping(uint32_t physical, uint32_t length);
  // Unmaps the kept mapping, if there is one.
  void DropKeptMapping();
  bool LoadKept32(uint32_t physical, uint32_t* value) override;
  bool StoreKept32(uint32_t physical, uint32_t value) override;

 private:
  // The program's directory with its trailing backslash; false (last error set)
  // when the program's path can't be had.
  bool ProgramDirectory(std::u16string* directory);
  // WinIoOpen once the guard is held.
  bool OpenGuarded();
  // The driver file this program has Windows load (see DriverFileName), formed once.
  bool OurDriverPath(std::u16string* path);
  // True when the service's driver is OurDriverPath (compared as Windows compares).
  bool IsOurs(const ServiceConfig& config);
  // A shared object (the guard mutex or the users event), created or opened and owned
  // by an administrator; 0 otherwise, with *why the refusal's text when it exists but
  // is not trusted (and the last error set).
  SysHandle OpenShared(bool mutex, const std::u16string& name, std::string* why);
  // The guard mutex, taken; 0 when it can't be had (*why tells a refusal).
  // *timed_out tells a wait that ran out.
  SysHandle TakeGuard(bool* timed_out, std::string* why);
  void DropGuard(SysHandle guard);
  // The programs besides this one that hold the users event; -1 when unknown.
  int OtherUsers();
  // The configuration mutex for an address write: true once it is held (now or since
  // an earlier write), false with the last error set when it can't be had.
  bool TakeConfig();
  // Lets the configuration mutex go if it is held; the last error stays.
  void ReleaseConfig();
  // The kept mapping's address for the word at `physical`, 0 when it lies outside.
  uintptr_t KeptWord(uint32_t physical) const;
  void DropKeptMappingLocked();
  // The handles of the shared objects held from open to close, closed.
  void CloseShared();

  WinIoSystem& system_;
  ProcessBits bits_;
  std::atomic<SysHandle> device_{kInvalidHandle};
  SysHandle users_ = 0;       // this program's handle to the users event, from open to close
  SysHandle config_ = 0;      // the configuration mutex, from open to close
  bool config_held_ = false;  // taken by an address write whose data read is to come
  PhysMapRecord kept_{};      // the kept mapping's record; kept_.mapped 0 when none
  // Requests and the close take turns: the close may come from another thread.
  std::recursive_mutex turns_;
  std::u16string driver_path_;
  std::string planting_warning_;
  std::string refusal_;
  bool refused_planting_ = false;
  PlantingConsent consent_;
};

// The process's one client over the real system calls, for the word size of this
// build, and the two calls the window makes on it (winio_system_win.cc).
WinIoClient& ProcessWinIo();
bool WinIoOpen();
bool WinIoClose();

}  // namespace ktx
