#include "hw/winio.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "hw/driver_planting.h"
#include "hw/pci.h"

namespace ktx {
namespace {

// Long enough for any program path Windows can hand out.
constexpr uint32_t kProgramPathSize = 32768;

uint32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Closes one service-manager handle without losing the thread's last error, which
// belongs to the step that failed before it.
void CloseKeepingError(WinIoSystem& system, SysHandle handle) {
  const uint32_t error = system.GetLastError();
  system.CloseServiceHandle(handle);
  system.SetLastError(error);
}

// Service-manager handles closed in the order they were taken, on every way out
// of the scope.
class ServiceHandles {
 public:
  explicit ServiceHandles(WinIoSystem& system) : system_(system) {}
  ServiceHandles(const ServiceHandles&) = delete;
  ServiceHandles& operator=(const ServiceHandles&) = delete;
  ~ServiceHandles() {
    for (SysHandle handle : handles_) CloseKeepingError(system_, handle);
  }

  // Returns `handle`; a failed open (0) has nothing to close.
  SysHandle Keep(SysHandle handle) {
    if (handle != 0) handles_.push_back(handle);
    return handle;
  }

 private:
  WinIoSystem& system_;
  std::vector<SysHandle> handles_;
};

constexpr uint32_t kReadWrite = win::kGenericRead | win::kGenericWrite;

}  // namespace

bool RunsUnderWow64(WinIoSystem& system) {
  const uintptr_t kernel32 = system.GetModuleHandleA("kernel32");
  if (kernel32 == 0) return false;
  const uintptr_t function = system.GetProcAddress(kernel32, "IsWow64Process");
  if (function == 0) return false;
  int wow64 = 0;
  system.IsWow64Process(function, &wow64);  // on failure the flag stays false
  return wow64 != 0;
}

std::string WinIoOpenFailureText(uint32_t error) {
  char text[64];
  std::snprintf(text, sizeof text, "Initialize WinIo failed, error code = %d",
                static_cast<int>(error));
  return text;
}

bool WinIoClient::RunsUnderWow64() { return ktx::RunsUnderWow64(system_); }

std::u16string WinIoClient::DriverFileName() {
  if (bits_ == ProcessBits::k64 || RunsUnderWow64()) return kWinIoDriver64;
  return kWinIoDriver32;
}

bool WinIoClient::ProgramDirectory(std::u16string* directory) {
  std::u16string path(kProgramPathSize, u'\0');
  const uint32_t length = system_.GetModuleFileNameW(&path[0], kProgramPathSize);
  if (length == 0) return false;
  if (length >= kProgramPathSize) {
    system_.SetLastError(win::kErrorFilenameExcedRange);
    return false;
  }
  path.resize(length);
  const size_t slash = path.rfind(u'\\');
  *directory = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  return true;
}

bool WinIoClient::OurDriverPath(std::u16string* path) {
  if (!driver_path_.empty()) {
    *path = driver_path_;
    return true;
  }
  const std::u16string file = DriverFileName();
  std::u16string directory;
  if (!ProgramDirectory(&directory)) return false;
  std::u16string formed = directory + file;
  if (formed.size() + 1 > kWinIoDriverPathSize) {
    system_.SetLastError(win::kErrorFilenameExcedRange);
    return false;
  }
  driver_path_ = std::move(formed);
  *path = driver_path_;
  return true;
}

namespace {

// A path as the service manager may give it back: without the "\??\" or "\\?\" of
// its native form, and with its letters in upper case (ASCII; Windows compares file
// names without regard to case).
std::u16string Comparable(const std::u16string& path) {
  std::u16string text = path;
  if (text.size() >= 4 &&
      (text.compare(0, 4, u"\\??\\") == 0 || text.compare(0, 4, u"\\\\?\\") == 0)) {
    text.erase(0, 4);
  }
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

}  // namespace

bool WinIoClient::IsOurs(const ServiceConfig& config) {
  std::u16string ours;
  if (!OurDriverPath(&ours)) return false;
  return !config.binary_path.empty() && Comparable(config.binary_path) == Comparable(ours);
}

SysHandle WinIoClient::OpenShared(bool mutex, const std::u16string& name, std::string* why) {
  const SysHandle object = mutex ? system_.CreateMutexW(name) : system_.CreateEventW(name);
  if (object == 0) {
    const uint32_t error = system_.GetLastError();
    // Only an administrator may make the Administrators group an object's owner.
    if (error == win::kErrorInvalidOwner) {
      system_.SetLastError(win::kErrorAccessDenied);
      return 0;
    }
    *why = ShownPath(name) + " cannot be opened (error " + std::to_string(error) +
           "): a program that is not an administrator's may hold it, or this one does not run "
           "as an administrator";
    system_.SetLastError(error);
    return 0;
  }
  std::vector<uint8_t> owner;
  if (system_.GetObjectOwner(object, &owner) && AdministratorsOwn(owner)) return object;
  const std::string shown_owner =
      owner.empty() ? std::string("an owner that can't be read") : SidText(owner);
  *why = ShownPath(name) + " was made by " + shown_owner +
         ", not by an administrator: a program that is not an administrator's holds it";
  system_.CloseHandle(object);
  system_.SetLastError(win::kErrorAccessDenied);
  return 0;
}

SysHandle WinIoClient::TakeGuard(bool* timed_out, std::string* why) {
  *timed_out = false;
  const SysHandle guard = OpenShared(true, kWinIoGuardName, why);
  if (guard == 0) return 0;
  const uint32_t waited = system_.WaitForSingleObject(guard, kWinIoGuardWaitMs);
  // Abandoned: its last holder ended in the middle of an open or close; it is ours now.
  if (waited == win::kWaitObject0 || waited == win::kWaitAbandoned) return guard;
  *timed_out = waited == win::kWaitTimeout;
  system_.CloseHandle(guard);
  if (*timed_out) system_.SetLastError(win::kErrorWaitTimeout);
  return 0;
}

void WinIoClient::DropGuard(SysHandle guard) {
  if (guard == 0) return;
  const uint32_t error = system_.GetLastError();
  system_.ReleaseMutex(guard);
  system_.CloseHandle(guard);
  system_.SetLastError(error);
}

int WinIoClient::OtherUsers() {
  uint32_t count = 0;
  if (users_ == 0 || !system_.QueryHandleCount(users_, &count) || count == 0) return -1;
  return static_cast<int>(count) - 1;
}

bool WinIoClient::WinIoOpen() {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  // A second open would fail on the device opened without sharing and then tear
  // down the service under it.
  if (IsOpen()) return true;
  planting_warning_.clear();
  refusal_.clear();
  refused_planting_ = false;

  bool timed_out = false;
  const SysHandle guard = TakeGuard(&timed_out, &refusal_);
  if (guard == 0) return false;
  if (users_ == 0) users_ = OpenShared(false, kWinIoUsersName, &refusal_);
  if (users_ != 0 && config_ == 0) config_ = OpenShared(true, kWinIoConfigName, &refusal_);
  const bool opened = config_ != 0 && OpenGuarded();
  // A program without the device uses no driver: it must not keep the others from
  // installing one.
  if (!opened) CloseShared();
  DropGuard(guard);
  return opened;
}

void WinIoClient::CloseShared() {
  const uint32_t error = system_.GetLastError();
  ReleaseConfig();
  if (config_ != 0) system_.CloseHandle(config_);
  config_ = 0;
  if (users_ != 0) system_.CloseHandle(users_);
  users_ = 0;
  system_.SetLastError(error);
}

bool WinIoClient::OpenGuarded() {
  std::u16string path;
  if (!OurDriverPath(&path)) return false;

  // The service as the service manager has it: none, this program's, or another's.
  bool exists = false;
  {
    ServiceHandles handles(system_);
    const SysHandle manager = handles.Keep(system_.OpenSCManagerA(win::kScManagerAllAccess));
    if (manager == 0) return false;
    const SysHandle service =
        handles.Keep(system_.OpenServiceW(manager, kWinIoServiceName, win::kServiceAllAccess));
    if (service == 0 && system_.GetLastError() != win::kErrorServiceDoesNotExist) return false;
    if (service != 0) {
      ServiceConfig config;
      if (!system_.QueryServiceConfigW(service, &config)) return false;
      if (!IsOurs(config)) {
        refusal_ = "a WINIO service of another program is installed, with the driver " +
                   ShownPath(config.binary_path) +
                   "; it is left as it is: remove it, or use the program it belongs to";
        system_.SetLastError(win::kErrorServiceExists);
        return false;
      }
      exists = true;
    }
  }

  if (exists) {
    device_ = system_.CreateFileW(kWinIoDevicePath, kReadWrite, 0, win::kOpenExisting,
                                  win::kFileAttributeNormal);
    if (IsOpen()) return true;  // the driver runs already
    if (OtherUsers() > 0) {
      // Another program uses the running driver, and may hold the device without
      // sharing: open it shared, never install it anew under that program.
      device_ = system_.CreateFileW(kWinIoDevicePath, kReadWrite,
                                    win::kFileShareRead | win::kFileShareWrite, win::kOpenExisting,
                                    win::kFileAttributeNormal);
      return IsOpen();
    }
  }

  planting_warning_ = DriverPlantingWarning(system_, path);
  if (!planting_warning_.empty() && !(consent_ && consent_(planting_warning_))) {
    refusal_ = std::move(planting_warning_);
    planting_warning_.clear();
    refused_planting_ = true;
    system_.SetLastError(win::kErrorAccessDenied);
    return false;
  }
  return InstallDriverService(path);
}

bool WinIoClient::InstallDriverService(const std::u16string& driver_path) {
  RemoveDriverService();

  // Closed on the way out: the manager, then the created service, then the opened one.
  ServiceHandles handles(system_);
  const SysHandle manager = handles.Keep(system_.OpenSCManagerA(win::kScManagerAllAccess));
  if (manager == 0) return false;
  const SysHandle created = handles.Keep(system_.CreateServiceW(
      manager, kWinIoServiceName, kWinIoServiceName, win::kServiceAllAccess,
      win::kServiceKernelDriver, win::kServiceDemandStart, win::kServiceErrorNormal, driver_path));
  if (created == 0) return false;
  const SysHandle service =
      handles.Keep(system_.OpenServiceW(manager, kWinIoServiceName, win::kServiceAllAccess));
  if (service == 0) return false;

  uint8_t status[win::kServiceStatusProcessSize] = {};
  uint32_t needed = 0;
  if (!system_.QueryServiceStatusEx(service, status, sizeof status, &needed)) return false;
  const uint32_t state = ReadLe32(status + win::kCurrentStateOffset);
  if (state != win::kServiceStopped && state != win::kServiceStopPending) {
    // Starting or running on its own: not ours to start, and no device to promise.
    system_.SetLastError(win::kErrorServiceCannotAcceptCtrl);
    return false;
  }
  if (!system_.StartServiceW(service) &&
      system_.GetLastError() != win::kErrorServiceAlreadyRunning) {
    return false;
  }
  device_ =
      system_.CreateFileW(kWinIoDevicePath, kReadWrite, win::kFileShareRead | win::kFileShareWrite,
                          win::kOpenExisting, win::kFileAttributeNormal);
  return IsOpen();
}

bool WinIoClient::RemoveDriverService() {
  // Closed on the way out: the manager, then the service.
  ServiceHandles handles(system_);
  const SysHandle manager = handles.Keep(system_.OpenSCManagerA(win::kScManagerAllAccess));
  if (manager == 0) return false;
  const SysHandle service =
      handles.Keep(system_.OpenServiceW(manager, kWinIoServiceName, win::kServiceAllAccess));
  if (service == 0) return false;
  ServiceConfig config;
  if (!system_.QueryServiceConfigW(service, &config)) return false;
  if (!IsOurs(config)) {
    system_.SetLastError(win::kErrorServiceExists);
    return false;
  }

  uint8_t status[win::kServiceStatusSize] = {};
  system_.ControlService(service, win::kServiceControlStop, status);  // not running: fine
  if (config.start_type != win::kServiceDemandStart) return true;
  return system_.DeleteService(service);
}

bool WinIoClient::WinIoClose() {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  // A guard or users event that is not an administrator's is not used: the close
  // goes on without it.
  bool timed_out = false;
  std::string ignored;
  const SysHandle guard = TakeGuard(&timed_out, &ignored);
  if (IsOpen()) {
    DropKeptMappingLocked();
    system_.DeviceIoControl(device_, kWinIoRelease, nullptr, 0, nullptr, 0);
    system_.CloseHandle(device_);
    device_ = kInvalidHandle;
  }
  ReleaseConfig();
  if (config_ != 0) system_.CloseHandle(config_);
  config_ = 0;
  // Counted while this program still holds its handle; a close without an open
  // takes one for the count.
  if (users_ == 0) users_ = OpenShared(false, kWinIoUsersName, &ignored);
  const bool shared = OtherUsers() > 0;
  const bool result = shared || RemoveDriverService();
  if (users_ != 0) system_.CloseHandle(users_);
  users_ = 0;
  DropGuard(guard);
  return result;
}

bool WinIoClient::TakeConfig() {
  if (config_held_) return true;
  const uint32_t waited = system_.WaitForSingleObject(config_, kWinIoConfigWaitMs);
  // Abandoned: a program ended between its address write and its data read.
  if (waited == win::kWaitObject0 || waited == win::kWaitAbandoned) {
    config_held_ = true;
    return true;
  }
  if (waited == win::kWaitTimeout) system_.SetLastError(win::kErrorWaitTimeout);
  return false;
}

void WinIoClient::ReleaseConfig() {
  if (!config_held_) return;
  config_held_ = false;
  const uint32_t error = system_.GetLastError();
  system_.ReleaseMutex(config_);
  system_.SetLastError(error);
}

bool WinIoClient::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  if (!IsOpen()) return false;
  const bool data = port >= kPciDataPort && port < kPciDataPort + 4;
  if (!data) ReleaseConfig();
  PortRecord record{port, 0, width};
  const bool ok = system_.DeviceIoControl(device_, kWinIoReadPort, &record, sizeof record, value,
                                          sizeof *value);
  ReleaseConfig();  // the pair is over
  return ok;
}

bool WinIoClient::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  if (!IsOpen()) return false;
  if (port == kPciAddressPort) {
    if (!TakeConfig()) return false;
  } else {
    ReleaseConfig();
  }
  PortRecord record{port, value, width};
  const bool ok =
      system_.DeviceIoControl(device_, kWinIoWritePort, &record, sizeof record, nullptr, 0);
  if (!ok) ReleaseConfig();  // no data read follows a failed address write
  return ok;
}

uintptr_t WinIoClient::MapPhysical(PhysMapRecord* record) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  if (!IsOpen()) return 0;
  ReleaseConfig();
  if (!system_.DeviceIoControl(device_, kWinIoMapPhysical, record, sizeof *record, record,
                               sizeof *record)) {
    return 0;
  }
  // A 32-bit process takes the low 32 bits.
  return static_cast<uintptr_t>(record->mapped);
}

bool WinIoClient::UnmapPhysical(PhysMapRecord* record) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  if (!IsOpen()) return false;
  ReleaseConfig();
  return system_.DeviceIoControl(device_, kWinIoUnmapPhysical, record, sizeof *record, nullptr, 0);
}

bool WinIoClient::KeepMapping(uint32_t physical, uint32_t length) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  DropKeptMappingLocked();
  PhysMapRecord record;
  record.length = length;
  record.physical = physical;
  if (length < 4 || MapPhysical(&record) == 0) return false;
  kept_ = record;
  return true;
}

void WinIoClient::DropKeptMapping() {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  DropKeptMappingLocked();
}

void WinIoClient::DropKeptMappingLocked() {
  if (kept_.mapped == 0) return;
  PhysMapRecord record = kept_;
  kept_ = PhysMapRecord();
  const uint32_t error = system_.GetLastError();
  UnmapPhysical(&record);  // a failed unmap leaves nothing this program could do
  system_.SetLastError(error);
}

uintptr_t WinIoClient::KeptWord(uint32_t physical) const {
  if (kept_.mapped == 0 || physical < kept_.physical ||
      uint64_t{physical} + 4 > kept_.physical + kept_.length) {
    return 0;
  }
  return static_cast<uintptr_t>(kept_.mapped) + (physical - kept_.physical);
}

bool WinIoClient::LoadKept32(uint32_t physical, uint32_t* value) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  const uintptr_t at = KeptWord(physical);
  if (at == 0) return false;
  *value = Load32(at);
  return true;
}

bool WinIoClient::StoreKept32(uint32_t physical, uint32_t value) {
  std::lock_guard<std::recursive_mutex> turn(turns_);
  const uintptr_t at = KeptWord(physical);
  if (at == 0) return false;
  Store32(at, value);
  return true;
}

}  // namespace ktx
