#include "hw/winio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hw/driver_planting.h"
#include "hw/hw_access.h"

namespace ktx {
namespace {

using Calls = std::vector<std::string>;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

std::string H(SysHandle handle) { return "#" + std::to_string(handle); }

void PutLe32(void* buffer, size_t offset, uint32_t value) {
  auto* bytes = static_cast<uint8_t*>(buffer) + offset;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A SID from its text ("S-1-5-32-544"), as the system stores it.
std::vector<uint8_t> SidBytes(const std::string& text) {
  std::vector<uint64_t> parts;
  for (size_t at = 2; at < text.size();) {
    const size_t dash = text.find('-', at);
    parts.push_back(std::stoull(text.substr(at, dash - at)));
    at = dash == std::string::npos ? text.size() : dash + 1;
  }
  std::vector<uint8_t> sid = {static_cast<uint8_t>(parts[0]),
                              static_cast<uint8_t>(parts.size() - 2)};
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<uint8_t>(parts[1] >> (8 * i)));
  for (size_t i = 2; i < parts.size(); ++i) {
    sid.resize(sid.size() + 4);
    PutLe32(sid.data(), sid.size() - 4, static_cast<uint32_t>(parts[i]));
  }
  return sid;
}

// One entry of a DACL.
struct Ace {
  std::string sid;
  uint32_t mask;
  uint8_t flags = 0;
  uint8_t type = win::kAccessAllowedAceType;
  std::vector<uint8_t> before_sid = {};  // an object entry's flags and GUIDs
  std::vector<uint8_t> after_sid = {};   // a callback entry's data
};

constexpr uint32_t kFullAccess = 0x1F01FF;   // FILE_ALL_ACCESS
constexpr uint32_t kReadExecute = 0x1200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr uint32_t kModify = 0x1301BF;       // read, write, execute, delete

// A self-relative security descriptor holding a DACL of `aces` and `owner` ("" for
// none).
std::vector<uint8_t> Descriptor(const std::vector<Ace>& aces,
                                const std::string& owner = "S-1-5-32-544") {
  std::vector<uint8_t> acl(win::kAclHeaderSize, 0);
  acl[0] = 2;  // ACL_REVISION
  for (const Ace& ace : aces) {
    const std::vector<uint8_t> sid = SidBytes(ace.sid);
    std::vector<uint8_t> entry(win::kAceSidOffset, 0);
    entry[0] = ace.type;
    entry[1] = ace.flags;
    PutLe32(entry.data(), win::kAceMaskOffset, ace.mask);
    entry.insert(entry.end(), ace.before_sid.begin(), ace.before_sid.end());
    entry.insert(entry.end(), sid.begin(), sid.end());
    entry.insert(entry.end(), ace.after_sid.begin(), ace.after_sid.end());
    entry[win::kAceSizeOffset] = static_cast<uint8_t>(entry.size());
    acl.insert(acl.end(), entry.begin(), entry.end());
  }
  acl[win::kAclSizeOffset] = static_cast<uint8_t>(acl.size());
  acl[win::kAclSizeOffset + 1] = static_cast<uint8_t>(acl.size() >> 8);
  acl[win::kAclCountOffset] = static_cast<uint8_t>(aces.size());
  std::vector<uint8_t> descriptor(win::kSdHeaderSize, 0);
  descriptor[0] = 1;  // SECURITY_DESCRIPTOR_REVISION
  descriptor[win::kSdControlOffset] = win::kSeDaclPresent;
  descriptor[win::kSdControlOffset + 1] = 0x80;  // SE_SELF_RELATIVE
  PutLe32(descriptor.data(), win::kSdDaclOffset, win::kSdHeaderSize);
  descriptor.insert(descriptor.end(), acl.begin(), acl.end());
  if (!owner.empty()) {
    PutLe32(descriptor.data(), win::kSdOwnerOffset, static_cast<uint32_t>(descriptor.size()));
    const std::vector<uint8_t> sid = SidBytes(owner);
    descriptor.insert(descriptor.end(), sid.begin(), sid.end());
  }
  return descriptor;
}

// What a folder under C:\Program Files has: the system and the administrators may
// change it, everyone may read it.
std::vector<uint8_t> AdministratorsOnly() {
  return Descriptor(
      {{"S-1-5-18", kFullAccess}, {"S-1-5-32-544", kFullAccess}, {"S-1-5-32-545", kReadExecute}});
}

constexpr char kUserSid[] = "S-1-5-21-1000-2000-3000-1001";

// A recording stand-in for the client's Windows calls: a service manager with at
// most the one "WINIO" service, a device that exists while the driver runs, and
// switches that make the Nth call of a kind fail with a given error. Every call is
// logged as one line with its result. Closing a handle clears the last error, as
// a real close may, so a client that doesn't keep it is caught.
class FakeWinIoSystem : public WinIoSystem {
 public:
  struct Service {
    uint32_t start_type = win::kServiceDemandStart;
    uint32_t state = win::kServiceStopped;
    // The driver file a program in the default program_path loads.
    std::string image_path = "C:\\Program Files\\KTX740\\KtWinIo32.sys";
  };

  // The machine.
  bool device_exists = false;  // "\\.\WINIO" opens; a successful start creates it
  bool has_service = false;
  Service service;
  uint32_t created_state = win::kServiceStopped;  // what a new service reports
  bool wow64 = false;
  bool has_is_wow64_process = true;
  std::u16string program_path = u"C:\\Program Files\\KTX740\\ktx740upd_win.exe";
  // What the driver answers: the 4 bytes of a port read, the own fields of a map.
  uint32_t port_reply = 0;
  PhysMapRecord map_reply;

  // The programs besides this one that use the driver (hold the users event).
  int other_users = 0;
  // What a wait on the guard mutex gives, and one on the configuration mutex.
  uint32_t guard_wait = win::kWaitObject0;
  uint32_t config_wait = win::kWaitObject0;
  // The security descriptors of files and folders by path; any other has
  // AdministratorsOnly(). And GetFileSecurityW's error by path.
  std::map<std::string, std::vector<uint8_t>> security;
  std::map<std::string, uint32_t> security_errors;
  // GetDriveTypeW by root ("E:\\"); any other is a fixed disk.
  std::map<std::string, uint32_t> drive_types;
  // The owners of the shared objects by name, as SID text; any other is the
  // Administrators group's; "" makes the owner unreadable.
  std::map<std::string, std::string> object_owners;

  // The `nth` (0-based) call named `call` fails with `error`.
  void Fail(const std::string& call, uint32_t error, int nth = 0) { faults_[{call, nth}] = error; }

  const Calls& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  const std::vector<uint8_t>& last_input() const { return last_input_; }
  // Handles handed out and not closed.
  std::vector<std::string> OpenHandles() const {
    std::vector<std::string> open;
    for (const auto& [handle, kind] : handles_) open.push_back(H(handle));
    return open;
  }

  SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                        uint32_t creation, uint32_t attributes) override {
    const std::string line = "CreateFileW(" + Narrow(path) + ", " + Hex(access) + ", " +
                             Hex(share_mode) + ", " + std::to_string(creation) + ", " +
                             Hex(attributes) + ")";
    uint32_t error = Fault("CreateFileW");
    if (error == 0 && !(path == kWinIoDevicePath && device_exists)) error = win::kErrorFileNotFound;
    if (error != 0) {
      Failed(line, error, "INVALID");
      return kInvalidHandle;
    }
    return Opened(line, Kind::kDevice);
  }

  bool DeviceIoControl(SysHandle device, uint32_t code, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size) override {
    const auto* bytes = static_cast<const uint8_t*>(in);
    last_input_.assign(bytes, bytes + (in ? in_size : 0));
    std::string line =
        "DeviceIoControl(" + H(device) + ", " + Hex(code) + ", in " + std::to_string(in_size);
    if (in != nullptr && in_size <= 8) {
      line += " [";
      for (uint32_t i = 0; i < in_size; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
        line += byte;
      }
      line += "]";
    }
    line += ", out " + std::to_string(out_size) + ")";
    uint32_t error = Fault("DeviceIoControl");
    if (error == 0 && !Holds(device, Kind::kDevice)) error = 6;  // ERROR_INVALID_HANDLE
    if (error != 0) return Failed(line, error);
    if (code == kWinIoReadPort && out_size >= 4) PutLe32(out, 0, port_reply);
    if (code == kWinIoMapPhysical && out_size >= sizeof(PhysMapRecord)) {
      PhysMapRecord reply;
      std::memcpy(&reply, in, sizeof reply);
      reply.driver1 = map_reply.driver1;
      reply.mapped = map_reply.mapped;
      reply.driver2 = map_reply.driver2;
      std::memcpy(out, &reply, sizeof reply);
    }
    return Succeeded(line);
  }

  bool CloseHandle(SysHandle handle) override {
    const std::string line = "CloseHandle(" + H(handle) + ")";
    if (Holds(handle, Kind::kNamed)) return Close(line, handle, Kind::kNamed);
    return Close(line, handle, Kind::kDevice);
  }

  SysHandle OpenSCManagerA(uint32_t access) override {
    const std::string line = "OpenSCManagerA(" + Hex(access) + ")";
    if (uint32_t error = Fault("OpenSCManagerA")) return Failed(line, error, "0");
    return Opened(line, Kind::kManager);
  }

  SysHandle CreateServiceW(SysHandle manager, const std::u16string& name,
                           const std::u16string& display_name, uint32_t access,
                           uint32_t service_type, uint32_t start_type, uint32_t error_control,
                           const std::u16string& image_path) override {
    const std::string line = "CreateServiceW(" + H(manager) + ", " + Narrow(name) + ", " +
                             Narrow(display_name) + ", " + Hex(access) + ", " +
                             std::to_string(service_type) + ", " + std::to_string(start_type) +
                             ", " + std::to_string(error_control) + ", " + Narrow(image_path) + ")";
    uint32_t error = Fault("CreateServiceW");
    if (error == 0 && has_service) error = win::kErrorServiceExists;
    if (error != 0) return Failed(line, error, "0");
    has_service = true;
    service = Service{start_type, created_state, Narrow(image_path)};
    return Opened(line, Kind::kService);
  }

  SysHandle OpenServiceW(SysHandle manager, const std::u16string& name, uint32_t access) override {
    const std::string line =
        "OpenServiceW(" + H(manager) + ", " + Narrow(name) + ", " + Hex(access) + ")";
    uint32_t error = Fault("OpenServiceW");
    if (error == 0 && !has_service) error = win::kErrorServiceDoesNotExist;
    if (error != 0) return Failed(line, error, "0");
    return Opened(line, Kind::kService);
  }

  bool QueryServiceStatusEx(SysHandle service_handle, void* buffer, uint32_t size,
                            uint32_t* needed) override {
    const std::string line =
        "QueryServiceStatusEx(" + H(service_handle) + ", " + std::to_string(size) + ")";
    *needed = win::kServiceStatusProcessSize;
    if (uint32_t error = Fault("QueryServiceStatusEx")) return Failed(line, error);
    PutLe32(buffer, win::kCurrentStateOffset, service.state);
    return Succeeded(line + " = state " + std::to_string(service.state));
  }

  bool StartServiceW(SysHandle service_handle) override {
    const std::string line = "StartServiceW(" + H(service_handle) + ")";
    uint32_t error = Fault("StartServiceW");
    if (error == 0 && service.state == win::kServiceRunning) {
      error = win::kErrorServiceAlreadyRunning;
    }
    if (error != 0) return Failed(line, error);
    service.state = win::kServiceRunning;
    device_exists = true;
    return Succeeded(line);
  }

  bool ControlService(SysHandle service_handle, uint32_t control, void* status) override {
    const std::string line =
        "ControlService(" + H(service_handle) + ", " + std::to_string(control) + ")";
    uint32_t error = Fault("ControlService");
    if (error == 0 && service.state != win::kServiceRunning) error = 1062;  // not active
    if (error != 0) return Failed(line, error);
    service.state = win::kServiceStopped;
    device_exists = false;
    PutLe32(status, 4, service.state);
    return Succeeded(line);
  }

  bool QueryServiceConfigW(SysHandle service_handle, ServiceConfig* config) override {
    const std::string line = "QueryServiceConfigW(" + H(service_handle) + ")";
    if (uint32_t error = Fault("QueryServiceConfigW")) return Failed(line, error);
    config->start_type = service.start_type;
    config->binary_path.assign(service.image_path.begin(), service.image_path.end());
    return Succeeded(line + " = start " + std::to_string(service.start_type) + ", " +
                     service.image_path);
  }

  bool DeleteService(SysHandle service_handle) override {
    const std::string line = "DeleteService(" + H(service_handle) + ")";
    if (uint32_t error = Fault("DeleteService")) return Failed(line, error);
    has_service = false;
    return Succeeded(line);
  }

  bool CloseServiceHandle(SysHandle handle) override {
    const std::string line = "CloseServiceHandle(" + H(handle) + ")";
    if (Holds(handle, Kind::kManager)) return Close(line, handle, Kind::kManager);
    return Close(line, handle, Kind::kService);
  }

  uint32_t GetLastError() override { return last_error_; }
  void SetLastError(uint32_t code) override { last_error_ = code; }

  uintptr_t GetModuleHandleA(const char* name) override {
    calls_.push_back(std::string("GetModuleHandleA(") + name + ")");
    return kKernel32;
  }
  uintptr_t GetProcAddress(uintptr_t module, const char* name) override {
    const bool found =
        module == kKernel32 && has_is_wow64_process && std::string(name) == "IsWow64Process";
    calls_.push_back(std::string("GetProcAddress(") + name + ")" + (found ? "" : " = 0"));
    return found ? kIsWow64Process : 0;
  }
  bool IsWow64Process(uintptr_t function, int* flag) override {
    calls_.push_back("IsWow64Process = " + std::to_string(wow64 ? 1 : 0));
    if (function != kIsWow64Process) return false;
    *flag = wow64 ? 1 : 0;
    return true;
  }

  uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size) override {
    calls_.push_back("GetModuleFileNameW");
    if (uint32_t error = Fault("GetModuleFileNameW")) {
      last_error_ = error;
      return 0;
    }
    if (program_path.size() >= size) {  // cut short and terminated, as Windows does
      program_path.copy(buffer, size - 1);
      buffer[size - 1] = u'\0';
      last_error_ = win::kErrorInsufficientBuffer;
      return size;
    }
    program_path.copy(buffer, program_path.size());
    buffer[program_path.size()] = u'\0';
    return static_cast<uint32_t>(program_path.size());
  }

  SysHandle CreateMutexW(const std::u16string& name) override {
    return OpenNamed("CreateMutexW(" + Narrow(name) + ")", "CreateMutexW", Narrow(name));
  }
  SysHandle CreateEventW(const std::u16string& name) override {
    return OpenNamed("CreateEventW(" + Narrow(name) + ")", "CreateEventW", Narrow(name));
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    uint32_t result = win::kWaitFailed;
    if (Holds(handle, Kind::kNamed)) {
      result = names_[handle] == Narrow(kWinIoConfigName) ? config_wait : guard_wait;
    }
    calls_.push_back("WaitForSingleObject(" + H(handle) + ", " + std::to_string(milliseconds) +
                     ") = " + Hex(result));
    return result;
  }
  bool ReleaseMutex(SysHandle mutex) override {
    const std::string line = "ReleaseMutex(" + H(mutex) + ")";
    if (!Holds(mutex, Kind::kNamed)) return Failed(line, 6);
    last_error_ = 0;
    return Succeeded(line);
  }
  bool QueryHandleCount(SysHandle object, uint32_t* count) override {
    const std::string line = "QueryHandleCount(" + H(object) + ")";
    if (uint32_t error = Fault("QueryHandleCount")) return Failed(line, error);
    *count = static_cast<uint32_t>(1 + other_users);
    return Succeeded(line + " = " + std::to_string(*count));
  }
  bool GetFileSecurityW(const std::u16string& path, std::vector<uint8_t>* descriptor) override {
    const std::string line = "GetFileSecurityW(" + Narrow(path) + ")";
    auto error = security_errors.find(Narrow(path));
    if (error != security_errors.end()) return Failed(line, error->second);
    auto known = security.find(Narrow(path));
    *descriptor = known != security.end() ? known->second : AdministratorsOnly();
    return Succeeded(line);
  }
  uint32_t GetDriveTypeW(const std::u16string& root) override {
    auto known = drive_types.find(Narrow(root));
    const uint32_t type = known != drive_types.end() ? known->second : win::kDriveFixed;
    calls_.push_back("GetDriveTypeW(" + Narrow(root) + ") = " + std::to_string(type));
    return type;
  }
  bool GetObjectOwner(SysHandle object, std::vector<uint8_t>* sid) override {
    const std::string line = "GetObjectOwner(" + H(object) + ")";
    auto named = names_.find(object);
    if (named == names_.end()) return Failed(line, 6);
    auto known = object_owners.find(named->second);
    const std::string owner = known != object_owners.end() ? known->second : "S-1-5-32-544";
    if (owner.empty()) return Failed(line, 1337);  // ERROR_INVALID_SID
    *sid = SidBytes(owner);
    return Succeeded(line + " = " + owner);
  }

 private:
  enum class Kind { kDevice, kManager, kService, kNamed };
  static constexpr uintptr_t kKernel32 = 0x7C800000;
  static constexpr uintptr_t kIsWow64Process = 0x7C801000;

  uint32_t Fault(const std::string& call) {
    const int nth = seen_[call]++;
    auto it = faults_.find({call, nth});
    return it == faults_.end() ? 0 : it->second;
  }
  bool Succeeded(const std::string& line) {
    calls_.push_back(line);
    return true;
  }
  // Logs a failure as "= FAIL (error)", or "= <shown> (error)" for a handle.
  SysHandle Failed(const std::string& line, uint32_t error, const char* shown = "FAIL") {
    calls_.push_back(line + " = " + shown + " (" + std::to_string(error) + ")");
    last_error_ = error;
    return 0;
  }
  // Named objects are numbered from #101, apart from devices and services.
  SysHandle OpenNamed(const std::string& line, const std::string& call, const std::string& name) {
    if (uint32_t error = Fault(call)) return Failed(line, error, "0");
    const SysHandle handle = next_named_++;
    handles_[handle] = Kind::kNamed;
    names_[handle] = name;
    calls_.push_back(line + " = " + H(handle));
    return handle;
  }
  SysHandle Opened(const std::string& line, Kind kind) {
    const SysHandle handle = next_handle_++;
    handles_[handle] = kind;
    calls_.push_back(line + " = " + H(handle));
    return handle;
  }
  bool Close(const std::string& line, SysHandle handle, Kind kind) {
    if (!Holds(handle, kind)) return Failed(line, 6);
    handles_.erase(handle);
    last_error_ = 0;
    return Succeeded(line);
  }
  bool Holds(SysHandle handle, Kind kind) const {
    auto it = handles_.find(handle);
    return it != handles_.end() && it->second == kind;
  }

  std::map<std::pair<std::string, int>, uint32_t> faults_;
  std::map<std::string, int> seen_;
  Calls calls_;
  std::map<SysHandle, Kind> handles_;
  std::map<SysHandle, std::string> names_;  // of the named objects
  SysHandle next_handle_ = 1;
  SysHandle next_named_ = 101;
  uint32_t last_error_ = 0;
  std::vector<uint8_t> last_input_;
};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kOpenShared[] = "CreateFileW(\\\\.\\WINIO, C0000000, 3, 3, 80)";
const char kOpenAtOnce[] = "CreateFileW(\\\\.\\WINIO, C0000000, 0, 3, 80)";
const char kDriver32[] = "C:\\Program Files\\KTX740\\KtWinIo32.sys";

const char kUsers[] = "CreateEventW(Global\\ktx740-winio-users)";

const char kAdministrators[] = "S-1-5-32-544";

// The guard mutex taken and let go; its handle is #`handle`.
Calls GuardTaken(SysHandle handle) {
  return {"CreateMutexW(Global\\ktx740-winio-guard) = " + H(handle),
          "GetObjectOwner(" + H(handle) + ") = " + kAdministrators,
          "WaitForSingleObject(" + H(handle) + ", 60000) = 0"};
}
Calls GuardDropped(SysHandle handle) {
  return {"ReleaseMutex(" + H(handle) + ")", "CloseHandle(" + H(handle) + ")"};
}
// The users event opened as #`handle`.
Calls UsersHeld(SysHandle handle) {
  return {std::string(kUsers) + " = " + H(handle),
          "GetObjectOwner(" + H(handle) + ") = " + kAdministrators};
}
// The users event (#102) and the configuration mutex (#103) of an open.
Calls SharedHeld() {
  return Join({UsersHeld(102),
               {"CreateMutexW(Global\\ktx740-pci-config) = #103",
                std::string("GetObjectOwner(#103) = ") + kAdministrators}});
}
// The device #`device` released and closed, and the configuration mutex with it.
Calls DeviceClosed(SysHandle device) {
  return {"DeviceIoControl(" + H(device) + ", 8010204C, in 0, out 0)",
          "CloseHandle(" + H(device) + ")", "CloseHandle(#103)"};
}

// The driver file chosen (a 64-bit process needs no WOW64 test for that).
Calls DriverChosen(bool wow64, ProcessBits bits = ProcessBits::k32) {
  Calls calls;
  if (bits == ProcessBits::k32) {
    calls.insert(calls.end(), {"GetModuleHandleA(kernel32)", "GetProcAddress(IsWow64Process)",
                               std::string("IsWow64Process = ") + (wow64 ? "1" : "0")});
  }
  calls.push_back("GetModuleFileNameW");
  return calls;
}

// The look for an existing "WINIO" service that finds none; manager #`manager`.
Calls NoService(SysHandle manager) {
  return {"OpenSCManagerA(F003F) = " + H(manager),
          "OpenServiceW(" + H(manager) + ", WINIO, F01FF) = 0 (1060)",
          "CloseServiceHandle(" + H(manager) + ")"};
}

// WinIoOpen up to the install: the guard (#101) taken, the users event (#102) held,
// the driver file chosen, and no "WINIO" service there yet (manager #1).
Calls OpenPrologue(bool wow64, ProcessBits bits = ProcessBits::k32) {
  return Join({GuardTaken(101), SharedHeld(), DriverChosen(wow64, bits), NoService(1)});
}

// The check of who may change the driver `image` and the folders above it, on a
// fixed disk.
Calls PlantingCheck(const std::string& image) {
  const size_t root_end = image.compare(0, 4, "\\\\?\\") == 0 ? 7 : 3;
  Calls calls = {"GetDriveTypeW(" + image.substr(root_end - 3, 3) + ") = 3",
                 "GetFileSecurityW(" + image + ")"};
  for (size_t slash = image.rfind('\\'); slash != std::string::npos && slash + 1 >= root_end;
       slash = slash == 0 ? std::string::npos : image.rfind('\\', slash - 1)) {
    calls.push_back("GetFileSecurityW(" + image.substr(0, std::max(slash, root_end)) + ")");
    if (slash + 1 == root_end) break;
  }
  return calls;
}

// The end of WinIoOpen: a failed one gives its shared objects back; the guard goes.
Calls OpenEpilogue(bool opened) {
  return Join(
      {opened ? Calls() : Calls{"CloseHandle(#103)", "CloseHandle(#102)"}, GuardDropped(101)});
}

// The look for an existing "WINIO" service that finds this program's, with
// `start_type`; handles from `first`.
Calls ServiceFound(SysHandle first, uint32_t start_type, const std::string& image = kDriver32) {
  return {"OpenSCManagerA(F003F) = " + H(first),
          "OpenServiceW(" + H(first) + ", WINIO, F01FF) = " + H(first + 1),
          "QueryServiceConfigW(" + H(first + 1) + ") = start " + std::to_string(start_type) + ", " +
              image,
          "CloseServiceHandle(" + H(first) + ")", "CloseServiceHandle(" + H(first + 1) + ")"};
}

// RemoveDriverService when there is no "WINIO" service; manager #`first`.
Calls RemoveWithoutService(SysHandle first) { return NoService(first); }

// RemoveDriverService of this program's service with `start_type`: stopped (when
// `running`), then deleted when demand-start; handles from `first`. A client that
// has not formed its driver path yet (no open before) forms it to compare.
Calls RemoveService(SysHandle first, uint32_t start_type, bool running, bool path_known = true) {
  const std::string m = H(first), s = H(first + 1);
  Calls calls = {
      "OpenSCManagerA(F003F) = " + m, "OpenServiceW(" + m + ", WINIO, F01FF) = " + s,
      "QueryServiceConfigW(" + s + ") = start " + std::to_string(start_type) + ", " + kDriver32};
  if (!path_known) calls = Join({calls, DriverChosen(false)});
  calls.push_back("ControlService(" + s + ", 1)" + (running ? "" : " = FAIL (1062)"));
  if (start_type == win::kServiceDemandStart) calls.push_back("DeleteService(" + s + ")");
  calls.push_back("CloseServiceHandle(" + m + ")");
  calls.push_back("CloseServiceHandle(" + s + ")");
  return calls;
}

std::string CreateCall(SysHandle manager, const std::string& image) {
  return "CreateServiceW(" + H(manager) + ", WINIO, WINIO, F01FF, 1, 3, 1, " + image + ")";
}

class WinIoTest : public ::testing::Test {
 protected:
  // This program's driver runs: the open uses its device at once, as #3.
  void UseRunningDriver() {
    system_.has_service = true;
    system_.service.state = win::kServiceRunning;
    system_.device_exists = true;
  }

  FakeWinIoSystem system_;
  WinIoClient client_{system_};
};

// This program's driver runs already: its device is used at once, once the service
// manager has said the service is this program's; nothing is installed.
TEST_F(WinIoTest, DeviceThatOpensAtOnceIsUsedWhenTheServiceIsOurs) {
  system_.has_service = true;
  system_.service.state = win::kServiceRunning;
  system_.device_exists = true;
  EXPECT_TRUE(client_.WinIoOpen());
  EXPECT_TRUE(client_.IsOpen());
  EXPECT_EQ(system_.calls(), Join({GuardTaken(101),
                                   SharedHeld(),
                                   DriverChosen(false),
                                   ServiceFound(1, win::kServiceDemandStart),
                                   {std::string(kOpenAtOnce) + " = #3"},
                                   OpenEpilogue(true)}));
  EXPECT_EQ(client_.planting_warning(), "");  // nothing installed, nothing checked

  // A second open keeps the one handle.
  system_.ClearCalls();
  EXPECT_TRUE(client_.WinIoOpen());
  EXPECT_EQ(system_.calls(), Calls());
  EXPECT_EQ(system_.OpenHandles(), std::vector<std::string>({"#3", "#102", "#103"}));
}

// A device "\\.\WINIO" without a "WINIO" service is no driver of this program's: it
// is not opened; the install goes on (and the driver's start then fails on its own).
TEST_F(WinIoTest, DeviceWithoutAServiceIsNotUsed) {
  system_.device_exists = true;
  system_.Fail("StartServiceW", 183);  // ERROR_ALREADY_EXISTS: the device name is taken
  EXPECT_FALSE(client_.WinIoOpen());
  EXPECT_EQ(system_.GetLastError(), 183u);
  for (const std::string& call : system_.calls()) {
    EXPECT_NE(call.rfind("CreateFileW", 0), 0u) << call;
  }
  EXPECT_TRUE(system_.has_service);  // registered by the install; the close removes it
}

TEST_F(WinIoTest, OpenInstallsStartsAndOpensTheDriverNextToTheProgram) {
  struct Case {
    const char* name;
    ProcessBits bits;
    bool wow64;
    std::u16string program;
    std::string image;
  } cases[] = {
      {"32-bit Windows", ProcessBits::k32, false, u"C:\\Program Files\\KTX740\\ktx740upd_win.exe",
       kDriver32},
      {"64-bit Windows", ProcessBits::k32, true, u"D:\\tools\\ktx740upd_win.exe",
       "D:\\tools\\KtWinIo64.sys"},
      {"program at a drive root", ProcessBits::k32, false, u"E:\\ktx740upd_win.exe",
       "E:\\KtWinIo32.sys"},
      // IsWow64Process says no to a 64-bit process: it is not asked.
      {"64-bit build", ProcessBits::k64, false, u"D:\\tools\\ktx740upd_win.exe",
       "D:\\tools\\KtWinIo64.sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.wow64 = c.wow64;
    system.program_path = c.program;
    WinIoClient client(system, c.bits);
    EXPECT_TRUE(client.WinIoOpen());
    EXPECT_TRUE(client.IsOpen());
    EXPECT_EQ(system.calls(), Join({OpenPrologue(c.wow64, c.bits),
                                    PlantingCheck(c.image),
                                    RemoveWithoutService(2),
                                    {"OpenSCManagerA(F003F) = #3", CreateCall(3, c.image) + " = #4",
                                     "OpenServiceW(#3, WINIO, F01FF) = #5",
                                     "QueryServiceStatusEx(#5, 36) = state 1", "StartServiceW(#5)",
                                     std::string(kOpenShared) + " = #6", "CloseServiceHandle(#3)",
                                     "CloseServiceHandle(#4)", "CloseServiceHandle(#5)"},
                                    OpenEpilogue(true)}));
    EXPECT_EQ(system.service.image_path, c.image);
    EXPECT_EQ(client.planting_warning(), "");
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>({"#6", "#102", "#103"}));
  }
}

// This program's service, left by an earlier run that died: the device that does not
// open at once (no other program counted) is installed anew.
TEST_F(WinIoTest, OpenReplacesAServiceLeftFromAnEarlierRun) {
  struct Case {
    const char* name;
    uint32_t start_type;
    uint32_t state;
    bool opens;
  } cases[] = {
      {"demand-start, running", win::kServiceDemandStart, win::kServiceRunning, true},
      {"demand-start, stopped", win::kServiceDemandStart, win::kServiceStopped, true},
      // Kept by the removal, so the creation fails.
      {"auto-start, running", win::kServiceAutoStart, win::kServiceRunning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_service = true;
    system.service = {c.start_type, c.state, kDriver32};
    // The running driver is there, but a process holding it makes the direct open fail.
    system.Fail("CreateFileW", 32);
    WinIoClient client(system);
    EXPECT_EQ(client.WinIoOpen(), c.opens);
    Calls expected =
        Join({GuardTaken(101),
              SharedHeld(),
              DriverChosen(false),
              ServiceFound(1, c.start_type),
              {std::string(kOpenAtOnce) + " = INVALID (32)", "QueryHandleCount(#102) = 1"},
              PlantingCheck(kDriver32),
              RemoveService(3, c.start_type, c.state == win::kServiceRunning)});
    if (c.opens) {
      expected =
          Join({expected,
                {"OpenSCManagerA(F003F) = #5", CreateCall(5, kDriver32) + " = #6",
                 "OpenServiceW(#5, WINIO, F01FF) = #7", "QueryServiceStatusEx(#7, 36) = state 1",
                 "StartServiceW(#7)", std::string(kOpenShared) + " = #8", "CloseServiceHandle(#5)",
                 "CloseServiceHandle(#6)", "CloseServiceHandle(#7)"},
                OpenEpilogue(true)});
    } else {
      expected = Join({expected,
                       {"OpenSCManagerA(F003F) = #5", CreateCall(5, kDriver32) + " = 0 (1073)",
                        "CloseServiceHandle(#5)"},
                       OpenEpilogue(false)});
      EXPECT_EQ(system.GetLastError(), win::kErrorServiceExists);
    }
    EXPECT_EQ(system.calls(), expected);
  }
}

TEST_F(WinIoTest, AFailingStepLeavesItsErrorAndClosesWhatItOpened) {
  const Calls created = {"OpenSCManagerA(F003F) = #3", CreateCall(3, kDriver32) + " = #4",
                         "OpenServiceW(#3, WINIO, F01FF) = #5"};
  const Calls closes = {"CloseServiceHandle(#3)", "CloseServiceHandle(#4)",
                        "CloseServiceHandle(#5)"};
  struct Case {
    const char* name;
    std::function<void(FakeWinIoSystem&)> arrange;
    uint32_t error;
    Calls install;
  } cases[] = {
      {"OpenSCManagerA",
       [](FakeWinIoSystem& s) { s.Fail("OpenSCManagerA", 5, 2); },
       5,
       {"OpenSCManagerA(F003F) = 0 (5)"}},
      {"CreateServiceW",
       [](FakeWinIoSystem& s) { s.Fail("CreateServiceW", 1072); },
       1072,
       {"OpenSCManagerA(F003F) = #3", CreateCall(3, kDriver32) + " = 0 (1072)",
        "CloseServiceHandle(#3)"}},
      {"OpenServiceW",
       [](FakeWinIoSystem& s) { s.Fail("OpenServiceW", 5, 2); },
       5,
       {"OpenSCManagerA(F003F) = #3", CreateCall(3, kDriver32) + " = #4",
        "OpenServiceW(#3, WINIO, F01FF) = 0 (5)", "CloseServiceHandle(#3)",
        "CloseServiceHandle(#4)"}},
      {"QueryServiceStatusEx", [](FakeWinIoSystem& s) { s.Fail("QueryServiceStatusEx", 5); }, 5,
       Join({created, {"QueryServiceStatusEx(#5, 36) = FAIL (5)"}, closes})},
      {"StartServiceW: driver file missing",
       [](FakeWinIoSystem& s) { s.Fail("StartServiceW", win::kErrorFileNotFound); },
       win::kErrorFileNotFound,
       Join({created,
             {"QueryServiceStatusEx(#5, 36) = state 1", "StartServiceW(#5) = FAIL (2)"},
             closes})},
      {"CreateFileW", [](FakeWinIoSystem& s) { s.Fail("CreateFileW", 5); }, 5,
       Join({created,
             {"QueryServiceStatusEx(#5, 36) = state 1", "StartServiceW(#5)",
              std::string(kOpenShared) + " = INVALID (5)"},
             closes})},
      {"new service already starting",
       [](FakeWinIoSystem& s) { s.created_state = win::kServiceStartPending; },
       win::kErrorServiceCannotAcceptCtrl,
       Join({created, {"QueryServiceStatusEx(#5, 36) = state 2"}, closes})},
      {"new service already running",
       [](FakeWinIoSystem& s) { s.created_state = win::kServiceRunning; },
       win::kErrorServiceCannotAcceptCtrl,
       Join({created, {"QueryServiceStatusEx(#5, 36) = state 4"}, closes})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    c.arrange(system);
    WinIoClient client(system);
    EXPECT_FALSE(client.WinIoOpen());
    EXPECT_EQ(system.GetLastError(), c.error);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(system.calls(), Join({OpenPrologue(false), PlantingCheck(kDriver32),
                                    RemoveWithoutService(2), c.install, OpenEpilogue(false)}));
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
  }
}

TEST_F(WinIoTest, StartThatFindsTheServiceRunningCountsAsStarted) {
  system_.Fail("StartServiceW", win::kErrorServiceAlreadyRunning);
  system_.device_exists = true;
  EXPECT_TRUE(client_.WinIoOpen());
  EXPECT_TRUE(client_.IsOpen());
  const Calls& calls = system_.calls();
  ASSERT_GE(calls.size(), 7u);
  EXPECT_EQ(calls[calls.size() - 7], "StartServiceW(#5) = FAIL (1056)");
  EXPECT_EQ(calls[calls.size() - 6], std::string(kOpenShared) + " = #6");
}

TEST_F(WinIoTest, DriverPathThatDoesNotFitFailsBeforeTheServiceManager) {
  struct Case {
    const char* name;
    size_t directory_length;  // characters before the backslash that ends it
    bool fits;
  } cases[] = {
      // The directory, its backslash, "KtWinIo32.sys" (13) and the terminator in 256.
      {"255 characters", 255 - 13 - 1, true},
      {"256 characters", 256 - 13 - 1, false},
      {"a very long program path", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.program_path =
        u"C:\\" + std::u16string(c.directory_length - 3, u'a') + u"\\ktx740upd_win.exe";
    WinIoClient client(system);
    const bool opened = client.WinIoOpen();
    EXPECT_EQ(opened, c.fits);
    if (c.fits) {
      EXPECT_EQ(client.driver_path().size(), 255u);
      continue;
    }
    EXPECT_EQ(system.GetLastError(), win::kErrorFilenameExcedRange);
    EXPECT_EQ(system.calls(),
              Join({GuardTaken(101), SharedHeld(), DriverChosen(false), OpenEpilogue(false)}));
  }
}

TEST_F(WinIoTest, ProgramPathThatCannotBeHadFailsWithItsError) {
  system_.Fail("GetModuleFileNameW", 8);
  EXPECT_FALSE(client_.WinIoOpen());
  EXPECT_EQ(system_.GetLastError(), 8u);
  const Calls until_the_path =
      Join({GuardTaken(101), SharedHeld(), DriverChosen(false), OpenEpilogue(false)});
  EXPECT_EQ(system_.calls(), until_the_path);

  FakeWinIoSystem system;
  system.program_path = u"C:\\" + std::u16string(40000, u'a') + u"\\ktx740upd_win.exe";
  WinIoClient client(system);
  EXPECT_FALSE(client.WinIoOpen());
  EXPECT_EQ(system.GetLastError(), win::kErrorFilenameExcedRange);
  EXPECT_EQ(system.calls(), until_the_path);
}

TEST_F(WinIoTest, Wow64IsAskedOnlyWhereTheFunctionExists) {
  struct Case {
    const char* name;
    bool has_function;
    bool wow64;
    bool expected;
    Calls calls;
  } cases[] = {
      {"64-bit Windows",
       true,
       true,
       true,
       {"GetModuleHandleA(kernel32)", "GetProcAddress(IsWow64Process)", "IsWow64Process = 1"}},
      {"32-bit Windows",
       true,
       false,
       false,
       {"GetModuleHandleA(kernel32)", "GetProcAddress(IsWow64Process)", "IsWow64Process = 0"}},
      {"no IsWow64Process",
       false,
       true,
       false,
       {"GetModuleHandleA(kernel32)", "GetProcAddress(IsWow64Process) = 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_is_wow64_process = c.has_function;
    system.wow64 = c.wow64;
    WinIoClient client(system);
    EXPECT_EQ(client.RunsUnderWow64(), c.expected);
    EXPECT_EQ(system.calls(), c.calls);
  }
}

TEST_F(WinIoTest, CloseReleasesTheDeviceThenRemovesTheService) {
  ASSERT_TRUE(client_.WinIoOpen());  // installs, starts and opens: device #6
  system_.ClearCalls();
  EXPECT_TRUE(client_.WinIoClose());
  EXPECT_FALSE(client_.IsOpen());
  EXPECT_EQ(system_.calls(), Join({GuardTaken(104),
                                   DeviceClosed(6),
                                   {"QueryHandleCount(#102) = 1"},
                                   RemoveService(7, win::kServiceDemandStart, true),
                                   {"CloseHandle(#102)"},
                                   GuardDropped(104)}));
  EXPECT_FALSE(system_.has_service);
  EXPECT_EQ(system_.OpenHandles(), std::vector<std::string>());

  // Closed: the primitives make no call.
  system_.ClearCalls();
  uint32_t value = 0;
  EXPECT_FALSE(client_.PortRead(0xCFC, &value, 4));
  EXPECT_EQ(system_.calls(), Calls());
}

TEST_F(WinIoTest, CloseWithoutAnOpenDeviceStillStopsAndDeletes) {
  struct Case {
    const char* name;
    bool has_service;
    uint32_t start_type;
    bool result;
    bool kept;
  } cases[] = {
      {"demand-start service", true, win::kServiceDemandStart, true, false},
      {"auto-start service", true, win::kServiceAutoStart, true, true},
      {"no service", false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_service = c.has_service;
    system.service = {c.start_type, win::kServiceRunning, kDriver32};
    WinIoClient client(system);
    EXPECT_EQ(client.WinIoClose(), c.result);
    EXPECT_EQ(system.calls(), Join({GuardTaken(101),
                                    UsersHeld(102),
                                    {"QueryHandleCount(#102) = 1"},
                                    c.has_service ? RemoveService(1, c.start_type, true, false)
                                                  : RemoveWithoutService(1),
                                    {"CloseHandle(#102)"},
                                    GuardDropped(101)}));
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
    EXPECT_EQ(system.has_service, c.kept);
    if (c.kept) {
      EXPECT_EQ(system.service.state, win::kServiceStopped);
    }
  }
}

// A service whose configuration can't be read can't be told to be this program's: it
// is neither stopped nor deleted.
TEST_F(WinIoTest, RemoveStopsOnAFailedConfigurationQuery) {
  FakeWinIoSystem system;
  system.has_service = true;
  system.service.state = win::kServiceRunning;
  system.Fail("QueryServiceConfigW", 5);
  WinIoClient client(system);
  EXPECT_FALSE(client.RemoveDriverService());
  EXPECT_EQ(system.GetLastError(), 5u);
  EXPECT_TRUE(system.has_service);
  EXPECT_EQ(system.service.state, win::kServiceRunning);
  EXPECT_EQ(system.calls(),
            Calls({"OpenSCManagerA(F003F) = #1", "OpenServiceW(#1, WINIO, F01FF) = #2",
                   "QueryServiceConfigW(#2) = FAIL (5)", "CloseServiceHandle(#1)",
                   "CloseServiceHandle(#2)"}));
}

TEST_F(WinIoTest, PortRequestsCarryTheSevenByteRecord) {
  UseRunningDriver();
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  system_.port_reply = 0x12345678;
  struct Case {
    uint8_t width;
    const char* request;
  } reads[] = {
      {1, "DeviceIoControl(#3, 80102050, in 7 [FF 0C 00 00 00 00 01], out 4)"},
      {2, "DeviceIoControl(#3, 80102050, in 7 [FF 0C 00 00 00 00 02], out 4)"},
      {4, "DeviceIoControl(#3, 80102050, in 7 [FF 0C 00 00 00 00 04], out 4)"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.width);
    system_.ClearCalls();
    uint32_t value = 0;
    EXPECT_TRUE(client_.PortRead(0xCFF, &value, c.width));
    EXPECT_EQ(value, 0x12345678u);  // all four bytes as the driver wrote them
    EXPECT_EQ(system_.calls(), Calls({c.request}));
  }

  system_.ClearCalls();
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0x80010834, 4));
  EXPECT_EQ(system_.calls(),
            Calls({"WaitForSingleObject(#103, 10000) = 0",
                   "DeviceIoControl(#3, 80102054, in 7 [F8 0C 34 08 01 80 04], out 0)"}));

  system_.Fail("DeviceIoControl", 31, 4);
  uint32_t value = 0xAAAA;
  EXPECT_FALSE(client_.PortRead(0xCFC, &value, 4));
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0, 4));  // nothing is retried, nothing sticks
}

TEST_F(WinIoTest, MapTakesTheAddressAtOffset24AndUnmapPassesTheRecordBack) {
  UseRunningDriver();
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();

  system_.map_reply.driver1 = 0x1111;
  system_.map_reply.mapped = 0x00C40000;
  system_.map_reply.driver2 = 0x2222;
  PhysMapRecord record;
  record.length = 4;
  record.physical = 0xFEBF00B4;
  EXPECT_EQ(client_.MapPhysical(&record), uintptr_t{0x00C40000});
  EXPECT_EQ(record.length, 4u);
  EXPECT_EQ(record.physical, 0xFEBF00B4u);
  EXPECT_EQ(record.driver1, 0x1111u);
  EXPECT_EQ(record.driver2, 0x2222u);
  EXPECT_TRUE(client_.UnmapPhysical(&record));
  EXPECT_EQ(system_.calls(), Calls({"DeviceIoControl(#3, 80102040, in 40, out 40)",
                                    "DeviceIoControl(#3, 80102044, in 40, out 0)"}));
  std::vector<uint8_t> sent(sizeof record);
  std::memcpy(sent.data(), &record, sizeof record);
  EXPECT_EQ(system_.last_input(), sent);

  // A reply without a mapping, and a failed request.
  system_.map_reply.mapped = 0;
  PhysMapRecord empty;
  empty.length = 4;
  EXPECT_EQ(client_.MapPhysical(&empty), uintptr_t{0});
  system_.map_reply.mapped = 0x00C40000;
  system_.Fail("DeviceIoControl", 87, 3);
  EXPECT_EQ(client_.MapPhysical(&empty), uintptr_t{0});

  // Through the access operations a map without an address is a failed read.
  system_.map_reply.mapped = 0;
  HwAccess hw(&client_);
  uint32_t word = 0x5A5A5A5A;
  EXPECT_FALSE(hw.GetPhyMem(0xFEBF00CC, &word));
  EXPECT_EQ(word, 0x5A5A5A5Au);
}

TEST_F(WinIoTest, ClosedDeviceMakesNoRequest) {
  uint32_t value = 0x77;
  PhysMapRecord record;
  EXPECT_FALSE(client_.PortRead(0xCFC, &value, 4));
  EXPECT_FALSE(client_.PortWrite(0xCF8, 0x80000000, 4));
  EXPECT_EQ(client_.MapPhysical(&record), uintptr_t{0});
  EXPECT_FALSE(client_.UnmapPhysical(&record));
  EXPECT_EQ(value, 0x77u);
  EXPECT_EQ(system_.calls(), Calls());
}

TEST_F(WinIoTest, ConfigurationReadGoesOutAsTwoPortRequests) {
  UseRunningDriver();
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  system_.port_reply = 0xFFFF1CE5;
  HwAccess hw(&client_);
  uint16_t vendor = 0;
  EXPECT_TRUE(hw.PciReadW(0x0108, 0x00, &vendor));
  EXPECT_EQ(vendor, 0x1CE5);
  EXPECT_EQ(system_.calls(),
            Calls({"WaitForSingleObject(#103, 10000) = 0",
                   "DeviceIoControl(#3, 80102054, in 7 [F8 0C 00 08 01 80 04], out 0)",
                   "DeviceIoControl(#3, 80102050, in 7 [FC 0C 00 00 00 00 02], out 4)",
                   "ReleaseMutex(#103)"}));
}

// The configuration mutex (#103) is held from an address write to the data read that
// follows it, and let go at any other request or the close, so that another
// program's pair never falls between the two. One abandoned by a program that ended in
// the middle is taken all the same; one that can't be had within the time fails the
// address write, and so the read, without a request.
TEST_F(WinIoTest, TheConfigurationMutexSpansTheAddressAndTheData) {
  const std::string wait = "WaitForSingleObject(#103, 10000) = ";
  const std::string address = "DeviceIoControl(#3, 80102054, in 7 [F8 0C 00 08 01 80 04], out 0)";
  const std::string data = "DeviceIoControl(#3, 80102050, in 7 [FC 0C 00 00 00 00 04], out 4)";
  const std::string release = "ReleaseMutex(#103)";
  struct Case {
    const char* name;
    std::function<void(FakeWinIoSystem&)> arrange;
    // What is done after the address write of a PciReadD at 01:01.0 register 0.
    std::function<void(WinIoClient&)> then;
    bool read;
    uint32_t error;  // the last error after a failed read
    Calls calls;
  } cases[] = {
      {"a read", nullptr, nullptr, true, 0, {wait + "0", address, data, release}},
      {"abandoned by a program that ended in the middle",
       [](FakeWinIoSystem& s) { s.config_wait = win::kWaitAbandoned; },
       nullptr,
       true,
       0,
       {wait + "80", address, data, release}},
      {"held elsewhere too long",
       [](FakeWinIoSystem& s) { s.config_wait = win::kWaitTimeout; },
       nullptr,
       false,
       win::kErrorWaitTimeout,
       {wait + "102"}},
      {"the wait fails",
       [](FakeWinIoSystem& s) {
         s.config_wait = win::kWaitFailed;
         s.SetLastError(6);
       },
       nullptr,
       false,
       6,
       {wait + "FFFFFFFF"}},
      {"the address write fails",
       [](FakeWinIoSystem& s) { s.Fail("DeviceIoControl", 31); },
       nullptr,
       false,
       31,
       {wait + "0", address + " = FAIL (31)", release}},
      {"the data read fails",
       [](FakeWinIoSystem& s) { s.Fail("DeviceIoControl", 31, 1); },
       nullptr,
       false,
       31,
       {wait + "0", address, data + " = FAIL (31)", release}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_service = true;
    system.service.state = win::kServiceRunning;
    system.device_exists = true;
    WinIoClient client(system);
    ASSERT_TRUE(client.WinIoOpen());
    system.ClearCalls();
    if (c.arrange) c.arrange(system);
    system.port_reply = 0x07401CE5;
    HwAccess hw(&client);
    uint32_t value = 0x5A5A5A5A;
    EXPECT_EQ(hw.PciReadD(0x0108, 0x00, &value), c.read);
    EXPECT_EQ(value, c.read ? 0x07401CE5u : 0x5A5A5A5Au);
    if (!c.read) {
      EXPECT_EQ(system.GetLastError(), c.error);
    }
    EXPECT_EQ(system.calls(), c.calls);
  }

  // An address write whose data read does not follow: the next request of another
  // kind lets the mutex go first; a second address write waits for nothing; the close
  // lets it go before the handle is closed.
  UseRunningDriver();
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  system_.map_reply.mapped = 0x00C40000;
  PhysMapRecord record;
  record.length = 4;
  record.physical = 0xFEBF00B4;
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0x80010800, 4));
  EXPECT_NE(client_.MapPhysical(&record), 0u);
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0x80010800, 4));
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0x80010800, 4));
  EXPECT_TRUE(client_.WinIoClose());
  const Calls calls = system_.calls();
  ASSERT_GE(calls.size(), 9u);
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 9),
            Calls({wait + "0", address, release, "DeviceIoControl(#3, 80102040, in 40, out 40)",
                   wait + "0", address, address, GuardTaken(104)[0], GuardTaken(104)[1]}));
  EXPECT_EQ(Calls(calls.begin() + 10, calls.begin() + 14),
            Calls({"DeviceIoControl(#3, 8010204C, in 0, out 0)", "CloseHandle(#3)", release,
                   "CloseHandle(#103)"}));
}

// The console program keeps one mapping of a controller's register window for an
// action: the words inside it are loads and stores with no request; a word outside it,
// or one that runs past its end, takes the map and unmap of its own; the mapping goes
// with DropKeptMapping, with a new one, and with the close.
TEST_F(WinIoTest, AKeptMappingServesTheWordsInsideIt) {
  UseRunningDriver();
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  uint32_t registers[0xD0 / 4] = {};
  registers[0xCC / 4] = 0x11223344;
  system_.map_reply.mapped = reinterpret_cast<uintptr_t>(registers);
  system_.map_reply.driver1 = 0x77;
  const std::string map = "DeviceIoControl(#3, 80102040, in 40, out 40)";
  const std::string unmap = "DeviceIoControl(#3, 80102044, in 40, out 0)";

  ASSERT_TRUE(client_.KeepMapping(0xFEBF0000, 0xD0));
  EXPECT_EQ(system_.calls(), Calls({map}));
  PhysMapRecord asked;
  std::memcpy(&asked, system_.last_input().data(), sizeof asked);
  EXPECT_EQ(asked.length, 0xD0u);
  EXPECT_EQ(asked.physical, 0xFEBF0000u);

  system_.ClearCalls();
  HwAccess hw(&client_);
  uint32_t word = 0;
  EXPECT_TRUE(hw.GetPhyMem(0xFEBF00CC, &word));
  EXPECT_EQ(word, 0x11223344u);
  EXPECT_TRUE(hw.SetPhyMem(0xFEBF00B4, 0x0000009F));
  EXPECT_EQ(registers[0xB4 / 4], 0x9Fu);
  EXPECT_TRUE(hw.GetPhyMem(0xFEBF0000, &word));  // the first word
  EXPECT_EQ(system_.calls(), Calls());

  // Outside, or across the end: a mapping of its own.
  struct Case {
    uint32_t physical;
  } outside[] = {{0xFEBF00D0}, {0xFEBF00CE}, {0xFEBEFFFC}, {0xFEC000B4}};
  for (const Case& c : outside) {
    SCOPED_TRACE(c.physical);
    system_.ClearCalls();
    uint32_t value = 0;
    EXPECT_FALSE(client_.LoadKept32(c.physical, &value));
    EXPECT_FALSE(client_.StoreKept32(c.physical, 0));
    EXPECT_EQ(system_.calls(), Calls());
  }

  // Dropped: the unmap passes the map's record back; words take requests again.
  system_.ClearCalls();
  client_.DropKeptMapping();
  EXPECT_EQ(system_.calls(), Calls({unmap}));
  PhysMapRecord returned;
  std::memcpy(&returned, system_.last_input().data(), sizeof returned);
  EXPECT_EQ(returned.physical, 0xFEBF0000u);
  EXPECT_EQ(returned.length, 0xD0u);
  EXPECT_EQ(returned.driver1, 0x77u);
  EXPECT_EQ(returned.mapped, reinterpret_cast<uintptr_t>(registers));
  EXPECT_FALSE(client_.LoadKept32(0xFEBF00CC, &word));
  client_.DropKeptMapping();  // nothing left to unmap
  EXPECT_EQ(system_.calls(), Calls({unmap}));

  // A map that fails keeps nothing; a new mapping drops the one before; the close
  // drops the last one before the device goes.
  system_.ClearCalls();
  system_.Fail("DeviceIoControl", 87, 2);
  EXPECT_FALSE(client_.KeepMapping(0xFEBF0000, 0xD0));
  EXPECT_FALSE(client_.LoadKept32(0xFEBF00CC, &word));
  EXPECT_TRUE(client_.KeepMapping(0xFEBF0000, 0xD0));
  EXPECT_TRUE(client_.KeepMapping(0xFEBE0000, 0xD0));
  EXPECT_FALSE(client_.LoadKept32(0xFEBF00CC, &word));
  EXPECT_TRUE(client_.LoadKept32(0xFEBE00CC, &word));
  EXPECT_TRUE(client_.WinIoClose());
  const Calls calls = system_.calls();
  ASSERT_GE(calls.size(), 10u);
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
            Calls({map + " = FAIL (87)", map, unmap, map}));
  EXPECT_EQ(Calls(calls.begin() + 7, calls.begin() + 10),
            Calls({unmap, "DeviceIoControl(#3, 8010204C, in 0, out 0)", "CloseHandle(#3)"}));
  EXPECT_FALSE(client_.LoadKept32(0xFEBE00CC, &word));
}

// Another program (the window, a second ktx740upd.exe) uses the running driver and
// holds the device without sharing: the device is opened shared, and nothing is
// installed anew under that program. Where the shared open fails too, the open fails
// with its error, still without touching the service.
TEST_F(WinIoTest, AnotherProgramsDriverIsOpenedSharedNeverReinstalled) {
  struct Case {
    const char* name;
    bool device_exists;
    bool opens;
  } cases[] = {{"driver running", true, true}, {"driver gone", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.other_users = 1;
    system.device_exists = c.device_exists;
    system.has_service = true;
    system.service.state = win::kServiceRunning;
    system.Fail("CreateFileW", 32);  // ERROR_SHARING_VIOLATION
    WinIoClient client(system);
    EXPECT_EQ(client.WinIoOpen(), c.opens);
    EXPECT_EQ(system.calls(),
              Join({GuardTaken(101),
                    SharedHeld(),
                    DriverChosen(false),
                    ServiceFound(1, win::kServiceDemandStart),
                    {std::string(kOpenAtOnce) + " = INVALID (32)", "QueryHandleCount(#102) = 2",
                     std::string(kOpenShared) + (c.opens ? " = #3" : " = INVALID (2)")},
                    OpenEpilogue(c.opens)}));
    if (!c.opens) {
      EXPECT_EQ(system.GetLastError(), win::kErrorFileNotFound);
    }
    EXPECT_TRUE(system.has_service);
    EXPECT_EQ(system.service.state, win::kServiceRunning);
  }
}

// Only the last program out stops and removes the service; one that dies without
// cleaning up counts no longer, since Windows closes its handle to the users event.
TEST_F(WinIoTest, TheLastProgramOutRemovesTheService) {
  struct Case {
    const char* name;
    int others_at_close;
    bool removed;
  } cases[] = {{"another still uses it", 1, false}, {"the last one out", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    WinIoClient client(system);
    ASSERT_TRUE(client.WinIoOpen());  // installs, starts and opens: device #6
    system.other_users = c.others_at_close;
    system.ClearCalls();
    EXPECT_TRUE(client.WinIoClose());
    const std::string count = "QueryHandleCount(#102) = " + std::to_string(1 + c.others_at_close);
    EXPECT_EQ(system.calls(),
              Join({GuardTaken(104),
                    DeviceClosed(6),
                    {count},
                    c.removed ? RemoveService(7, win::kServiceDemandStart, true) : Calls(),
                    {"CloseHandle(#102)"},
                    GuardDropped(104)}));
    EXPECT_EQ(system.has_service, !c.removed);
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
  }
}

// The guard: one whose holder ended in the middle is taken all the same; an open
// that waits for it longer than a minute fails with WAIT_TIMEOUT and does nothing,
// a close goes on without it; where the shared objects can't be had at all (no right
// to the global namespace), each step runs unguarded and every close removes the
// service, as it would without them.
TEST_F(WinIoTest, TheGuardAndTheSharedObjects) {
  {
    SCOPED_TRACE("abandoned");
    FakeWinIoSystem system;
    system.has_service = true;
    system.service.state = win::kServiceRunning;
    system.device_exists = true;
    system.guard_wait = win::kWaitAbandoned;
    WinIoClient client(system);
    EXPECT_TRUE(client.WinIoOpen());
    EXPECT_EQ(system.calls(), Join({{"CreateMutexW(Global\\ktx740-winio-guard) = #101",
                                     std::string("GetObjectOwner(#101) = ") + kAdministrators,
                                     "WaitForSingleObject(#101, 60000) = 80"},
                                    SharedHeld(),
                                    DriverChosen(false),
                                    ServiceFound(1, win::kServiceDemandStart),
                                    {std::string(kOpenAtOnce) + " = #3"},
                                    GuardDropped(101)}));
  }
  {
    SCOPED_TRACE("timed out");
    FakeWinIoSystem system;
    system.has_service = true;
    system.guard_wait = win::kWaitTimeout;
    WinIoClient client(system);
    EXPECT_FALSE(client.WinIoOpen());
    EXPECT_EQ(system.GetLastError(), win::kErrorWaitTimeout);
    const Calls timed_out = {"CreateMutexW(Global\\ktx740-winio-guard) = #101",
                             std::string("GetObjectOwner(#101) = ") + kAdministrators,
                             "WaitForSingleObject(#101, 60000) = 102", "CloseHandle(#101)"};
    EXPECT_EQ(system.calls(), timed_out);
    system.ClearCalls();
    EXPECT_TRUE(client.WinIoClose());
    EXPECT_EQ(system.calls(), Join({{"CreateMutexW(Global\\ktx740-winio-guard) = #102",
                                     std::string("GetObjectOwner(#102) = ") + kAdministrators,
                                     "WaitForSingleObject(#102, 60000) = 102", "CloseHandle(#102)"},
                                    UsersHeld(103),
                                    {"QueryHandleCount(#103) = 1"},
                                    RemoveService(1, win::kServiceDemandStart, false, false),
                                    {"CloseHandle(#103)"}}));
    EXPECT_FALSE(system.has_service);
  }
}

// Anyone may create a named object in the global namespace. One that exists with an
// owner other than SYSTEM or the Administrators group (made first by a program that
// is not an administrator's), or that can't be opened, refuses the open before the
// service manager is asked anything; a close goes on without it and still removes
// this program's service, so that no driver stays loaded. An object this program can't
// make its owner the Administrators group (not run as an administrator) is "access
// denied", without a refusal of its own.
TEST_F(WinIoTest, SharedObjectsNotMadeByAnAdministratorAreRefused) {
  const std::string guard = "Global\\ktx740-winio-guard";
  const std::string users = "Global\\ktx740-winio-users";
  struct Case {
    const char* name;
    std::function<void(FakeWinIoSystem&)> arrange;
    std::string refusal;
  } cases[] = {
      {"a guard of the user's", [&](FakeWinIoSystem& s) { s.object_owners[guard] = kUserSid; },
       guard + " was made by " + kUserSid +
           ", not by an administrator: a program that is not an administrator's holds it"},
      {"a users event of the user's",
       [&](FakeWinIoSystem& s) { s.object_owners[users] = "S-1-5-32-545"; },
       users + " was made by S-1-5-32-545, not by an administrator: a program that is not an "
               "administrator's holds it"},
      {"an owner that can't be read", [&](FakeWinIoSystem& s) { s.object_owners[users] = ""; },
       users + " was made by an owner that can't be read, not by an administrator: a program "
               "that is not an administrator's holds it"},
      {"a guard that can't be opened",
       [](FakeWinIoSystem& s) { s.Fail("CreateMutexW", win::kErrorAccessDenied); },
       guard + " cannot be opened (error 5): a program that is not an administrator's may hold "
               "it, or this one does not run as an administrator"},
      {"not an administrator",
       [](FakeWinIoSystem& s) { s.Fail("CreateEventW", win::kErrorInvalidOwner); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    // This program's service, left running by a run that died.
    system.has_service = true;
    system.service.state = win::kServiceRunning;
    system.device_exists = true;
    c.arrange(system);
    WinIoClient client(system);
    EXPECT_FALSE(client.WinIoOpen());
    EXPECT_EQ(system.GetLastError(), win::kErrorAccessDenied);
    EXPECT_EQ(client.refusal(), c.refusal);
    EXPECT_FALSE(client.IsOpen());
    for (const std::string& call : system.calls()) {
      EXPECT_EQ(call.find("SCManager"), std::string::npos) << call;
      EXPECT_EQ(call.find("CreateFileW"), std::string::npos) << call;
    }
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());

    // The close goes on without what is not an administrator's: the service goes.
    EXPECT_TRUE(client.WinIoClose());
    EXPECT_FALSE(system.has_service);
    EXPECT_FALSE(system.device_exists);
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
  }
}

// A "WINIO" service whose driver is not this program's driver file belongs to another
// product: never used, stopped or removed, and named in the refusal.
TEST_F(WinIoTest, AnotherProductsServiceIsLeftAsItIs) {
  const std::string foreign = "C:\\Program Files\\Other\\winio.sys";
  const std::string refusal = "a WINIO service of another program is installed, with the driver " +
                              foreign +
                              "; it is left as it is: remove it, or use the program it belongs to";
  struct Case {
    const char* name;
    uint32_t start_type;
    uint32_t state;
    int other_users;
  } cases[] = {
      {"running", win::kServiceDemandStart, win::kServiceRunning, 0},
      {"stopped, demand-start", win::kServiceDemandStart, win::kServiceStopped, 0},
      {"running, started at boot", win::kServiceAutoStart, win::kServiceRunning, 0},
      {"running, with programs of ours counted", win::kServiceDemandStart, win::kServiceRunning, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_service = true;
    system.service = {c.start_type, c.state, foreign};
    system.device_exists = c.state == win::kServiceRunning;
    system.other_users = c.other_users;
    WinIoClient client(system);
    EXPECT_FALSE(client.WinIoOpen());
    EXPECT_EQ(system.GetLastError(), win::kErrorServiceExists);
    EXPECT_EQ(client.refusal(), refusal);
    EXPECT_FALSE(client.refused_planting());
    EXPECT_EQ(
        system.calls(),
        Join({GuardTaken(101),
              SharedHeld(),
              DriverChosen(false),
              {"OpenSCManagerA(F003F) = #1", "OpenServiceW(#1, WINIO, F01FF) = #2",
               "QueryServiceConfigW(#2) = start " + std::to_string(c.start_type) + ", " + foreign,
               "CloseServiceHandle(#1)", "CloseServiceHandle(#2)"},
              OpenEpilogue(false)}));

    system.ClearCalls();
    // Counted programs keep the close from the service at all.
    EXPECT_EQ(client.WinIoClose(), c.other_users > 0);
    EXPECT_FALSE(client.RemoveDriverService());
    EXPECT_EQ(system.GetLastError(), win::kErrorServiceExists);
    for (const std::string& call : system.calls()) {
      EXPECT_EQ(call.find("ControlService"), std::string::npos) << call;
      EXPECT_EQ(call.find("DeleteService"), std::string::npos) << call;
      EXPECT_EQ(call.find("CreateFileW"), std::string::npos) << call;
    }
    EXPECT_TRUE(system.has_service);
    EXPECT_EQ(system.service.state, c.state);
    EXPECT_EQ(system.service.image_path, foreign);
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
  }

  // The service manager may give this program's own path back in its native form and
  // in other letter case: that service is this program's.
  FakeWinIoSystem system;
  system.has_service = true;
  system.service = {win::kServiceDemandStart, win::kServiceRunning,
                    "\\??\\c:\\program files\\ktx740\\KTWINIO32.SYS"};
  system.device_exists = true;
  WinIoClient client(system);
  EXPECT_TRUE(client.WinIoOpen());
  EXPECT_EQ(client.refusal(), "");
  EXPECT_TRUE(client.WinIoClose());
  EXPECT_FALSE(system.has_service);
}

// Who may change a file or folder, from its security descriptor.
TEST(DriverPlantingTest, UntrustedWriter) {
  const Ace system = {"S-1-5-18", kFullAccess};
  const Ace administrators = {"S-1-5-32-544", kFullAccess};
  const Ace users_read = {"S-1-5-32-545", kReadExecute};
  const std::string trusted_installer =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  // An object entry's flags: an object type follows (a GUID of 16 bytes).
  std::vector<uint8_t> object_type(4 + 16, 0xAB);
  PutLe32(object_type.data(), 0, win::kAceObjectTypePresent);
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    bool folder;
    std::string writer;
  } cases[] = {
      {"administrators only", AdministratorsOnly(), true, ""},
      {"administrators only (file)", AdministratorsOnly(), false, ""},
      {"TrustedInstaller", Descriptor({{trusted_installer, kFullAccess}}), false, ""},
      // The user running the program is no administrator's equal: any program of that
      // user could change the file without elevation.
      {"the running user", Descriptor({system, {kUserSid, kFullAccess}}), true, kUserSid},
      {"creator owner, for what the folder will hold",
       Descriptor({administrators, {"S-1-3-0", kFullAccess, win::kInheritOnlyAce}}), true, ""},
      {"creator owner on the folder itself", Descriptor({administrators, {"S-1-3-0", kFullAccess}}),
       true, "CREATOR OWNER"},
      {"Users may modify", Descriptor({system, administrators, {"S-1-5-32-545", kModify}}), true,
       "Users"},
      {"Everyone may write data", Descriptor({administrators, {"S-1-1-0", 0x2}}), false,
       "Everyone"},
      {"generic write", Descriptor({{"S-1-5-11", win::kGenericWrite}}), false,
       "Authenticated Users"},
      {"generic all", Descriptor({{"S-1-5-4", win::kGenericAll}}), true, "Interactive"},
      {"change of permissions", Descriptor({{"S-1-5-32-545", win::kWriteDac}}), false, "Users"},
      {"change of owner", Descriptor({{"S-1-5-32-545", win::kWriteOwner}}), true, "Users"},
      {"deleting the folder", Descriptor({{"S-1-5-32-545", win::kDelete}}), true, "Users"},
      {"deleting what the folder holds", Descriptor({{"S-1-5-32-545", win::kFileDeleteChild}}),
       true, "Users"},
      {"another user", Descriptor({{"S-1-5-21-1000-2000-3000-1002", kFullAccess}}), true,
       "S-1-5-21-1000-2000-3000-1002"},
      // A drive's root: users may make folders in it, and what they make is theirs.
      {"making folders", Descriptor({administrators, {"S-1-5-11", 0x4}}), true, ""},
      {"appending to a file", Descriptor({administrators, {"S-1-5-11", 0x4}}), false,
       "Authenticated Users"},
      {"inherit-only", Descriptor({administrators, {"S-1-5-11", kModify, win::kInheritOnlyAce}}),
       true, ""},
      {"reading only", Descriptor({administrators, users_read, {"S-1-1-0", kReadExecute}}), true,
       ""},
      // Entries with a condition grant their rights when it holds: weighed as granted.
      {"callback entry",
       Descriptor({administrators,
                   {"S-1-5-32-545",
                    kModify,
                    0,
                    win::kAccessAllowedCallbackAceType,
                    {},
                    {'a', 'r', 't', 'x'}}}),
       true, "Users"},
      {"callback object entry",
       Descriptor(
           {administrators,
            {"S-1-5-11", kModify, 0, win::kAccessAllowedCallbackObjectAceType, object_type}}),
       false, "Authenticated Users"},
      {"object entry without GUIDs",
       Descriptor({{"S-1-1-0", kModify, 0, win::kAccessAllowedObjectAceType, {0, 0, 0, 0}}}), true,
       "Everyone"},
      {"a callback denial", Descriptor({{"S-1-1-0", kModify, 0, 0xA, {}, {'a', 'r', 't', 'x'}}}),
       true, ""},
      // Denied rights are not weighed: the check errs on the safe side.
      {"denied first", Descriptor({{"S-1-1-0", 0x2, 0, 1}, {"S-1-1-0", 0x2}}), true, "Everyone"},
      {"a denial alone", Descriptor({{"S-1-1-0", 0x2, 0, 1}}), true, ""},
      {"an entry of a type unknown", Descriptor({administrators, {"S-1-1-0", 0, 0, 0x30}}), true,
       "anyone"},
      {"an object entry too short for its GUID",
       Descriptor({{"S-1-1-0",
                    kModify,
                    0,
                    win::kAccessAllowedObjectAceType,
                    {win::kAceObjectTypePresent, 0, 0, 0}}}),
       true, "anyone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UntrustedWriter(c.descriptor, c.folder), c.writer);
  }

  // What has no access control, or none that can be made out, lets anyone write.
  std::vector<uint8_t> no_dacl = AdministratorsOnly();
  no_dacl[win::kSdControlOffset] = 0;
  std::vector<uint8_t> null_dacl = AdministratorsOnly();
  PutLe32(null_dacl.data(), win::kSdDaclOffset, 0);
  std::vector<uint8_t> cut = Descriptor({{"S-1-5-18", kFullAccess}, {"S-1-1-0", kReadExecute}}, "");
  cut.resize(cut.size() - 3);
  std::vector<uint8_t> long_ace = AdministratorsOnly();
  long_ace[win::kSdHeaderSize + win::kAclHeaderSize + win::kAceSizeOffset] = 200;
  std::vector<uint8_t> dacl_outside = AdministratorsOnly();
  PutLe32(dacl_outside.data(), win::kSdDaclOffset, 4000);
  for (const auto& [name, descriptor] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
           {"nothing", {}},
           {"no DACL", no_dacl},
           {"NULL DACL", null_dacl},
           {"cut short", cut},
           {"an entry longer than its list", long_ace},
           {"a DACL beyond the end", dacl_outside}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UntrustedWriter(descriptor, true), "anyone");
  }
  EXPECT_EQ(SidText(SidBytes("S-1-5-21-1000-2000-3000-1001")), "S-1-5-21-1000-2000-3000-1001");
  EXPECT_EQ(SidText({1, 5, 0}), "");
}

// The owner may always rewrite the access list: only a trusted one passes.
// Paths are shown in UTF-8: a character outside the Basic Multilingual Plane (a
// surrogate pair in UTF-16) as its four bytes, never as two three-byte halves; half of
// a pair, which a Windows name may hold, as U+FFFD.
TEST(DriverPlantingTest, ShownPathIsUtf8) {
  struct Case {
    const char* name;
    std::u16string path;
    std::string shown;
  } cases[] = {
      {"ASCII", u"C:\\Tools\\KtWinIo32.sys", "C:\\Tools\\KtWinIo32.sys"},
      {"two bytes", u"C:\\Outils\\\u00e9t\u00e9", "C:\\Outils\\\xc3\xa9t\xc3\xa9"},
      {"three bytes", u"D:\\\u5de5\u5177", "D:\\\xe5\xb7\xa5\xe5\x85\xb7"},
      {"a pair: U+1F600", u"E:\\\U0001F600.sys", "E:\\\xf0\x9f\x98\x80.sys"},
      {"the last character there is", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"a high half alone", std::u16string(u"a") + char16_t(0xD83D) + u"b",
       "a\xef\xbf\xbd"
       "b"},
      {"a low half alone", std::u16string(u"a") + char16_t(0xDE00), "a\xef\xbf\xbd"},
      {"a high half at the end", std::u16string(u"x") + char16_t(0xD800), "x\xef\xbf\xbd"},
      {"two high halves", std::u16string(1, char16_t(0xD83D)) + u"\U0001F600",
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownPath(c.path), c.shown);
  }
}

TEST(DriverPlantingTest, UntrustedOwner) {
  const std::vector<Ace> aces = {{"S-1-5-18", kFullAccess}};
  std::vector<uint8_t> owner_outside = Descriptor(aces);
  PutLe32(owner_outside.data(), win::kSdOwnerOffset, 4000);
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    std::string owner;
  } cases[] = {
      {"Administrators", Descriptor(aces, "S-1-5-32-544"), ""},
      {"SYSTEM", Descriptor(aces, "S-1-5-18"), ""},
      {"TrustedInstaller",
       Descriptor(aces, "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"), ""},
      {"the running user", Descriptor(aces, kUserSid), kUserSid},
      {"Users", Descriptor(aces, "S-1-5-32-545"), "Users"},
      {"no owner", Descriptor(aces, ""), "nobody known"},
      {"an owner beyond the end", owner_outside, "nobody known"},
      {"nothing", {}, "nobody known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UntrustedOwner(c.descriptor), c.owner);
  }
  EXPECT_TRUE(AdministratorsOwn(SidBytes("S-1-5-32-544")));
  EXPECT_TRUE(AdministratorsOwn(SidBytes("S-1-5-18")));
  EXPECT_FALSE(AdministratorsOwn(SidBytes(kUserSid)));
  EXPECT_FALSE(AdministratorsOwn({}));
}

// Before the service is installed, the driver's location is checked: the drive, the
// file, and every folder up to the root. A finding refuses the open, unless the
// consent accepts it (the console's option, the window's Yes); then the driver is
// installed and the finding stays a warning.
TEST(DriverPlantingTest, AFindingRefusesUnlessAccepted) {
  const std::string advice =
      ". Keep the programs and drivers in a folder only administrators can change, such as one "
      "under C:\\Program Files.";
  const std::string start = "users who are not administrators may be able to replace the driver: ";
  const Ace system = {"S-1-5-18", kFullAccess};
  const Ace administrators = {"S-1-5-32-544", kFullAccess};
  struct Case {
    const char* name;
    std::u16string program;
    std::map<std::string, std::vector<uint8_t>> security;
    std::map<std::string, uint32_t> errors;
    std::map<std::string, uint32_t> drives;
    std::string warning;  // "" for none
    Calls checked = {};   // when given: the calls of the check
  } cases[] = {
      {"Program Files",
       u"C:\\Program Files\\KTX740\\ktx740upd.exe",
       {},
       {},
       {},
       "",
       PlantingCheck(kDriver32)},
      {"the user's own Downloads folder",
       u"C:\\Users\\op\\Downloads\\ktx740upd.exe",
       {{"C:\\Users\\op\\Downloads",
         Descriptor({system, administrators, {kUserSid, kFullAccess}}, kUserSid)}},
       {{"C:\\Users\\op\\Downloads\\KtWinIo32.sys", win::kErrorFileNotFound}},
       {},
       start + std::string(kUserSid) + " may write to C:\\Users\\op\\Downloads" + advice},
      {"a folder the user owns",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools", Descriptor({system, administrators}, kUserSid)}},
       {},
       {},
       start + "C:\\Tools is owned by " + kUserSid + ", who may change its access" + advice},
      {"a parent folder users may change",
       u"C:\\Tools\\KTX740\\ktx740upd.exe",
       {{"C:\\Tools", Descriptor({system, administrators, {"S-1-5-11", kModify}})}},
       {},
       {},
       start + "Authenticated Users may write to C:\\Tools" + advice,
       {"GetDriveTypeW(C:\\) = 3", "GetFileSecurityW(C:\\Tools\\KTX740\\KtWinIo32.sys)",
        "GetFileSecurityW(C:\\Tools\\KTX740)", "GetFileSecurityW(C:\\Tools)"}},
      {"a root users may change",
       u"D:\\KTX740\\ktx740upd.exe",
       {{"D:\\", Descriptor({administrators, {"S-1-5-32-545", kModify}})}},
       {},
       {},
       start + "Users may write to D:\\" + advice},
      {"a callback entry",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools", Descriptor({administrators,
                                  {"S-1-5-32-545",
                                   kModify,
                                   0,
                                   win::kAccessAllowedCallbackAceType,
                                   {},
                                   {1, 2, 3, 4}}})}},
       {},
       {},
       start + "Users may write to C:\\Tools" + advice},
      {"a driver file users may change",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools\\KtWinIo32.sys", Descriptor({{"S-1-5-32-545", kModify}})},
        {"C:\\Tools", Descriptor({{"S-1-1-0", kModify}})}},
       {},
       {},
       start + "Users may write to C:\\Tools\\KtWinIo32.sys" + advice},
      {"no driver file in a safe folder",
       u"C:\\Tools\\ktx740upd.exe",
       {},
       {{"C:\\Tools\\KtWinIo32.sys", win::kErrorFileNotFound}},
       {},
       ""},
      {"a network share",
       u"\\\\server\\share\\ktx740upd.exe",
       {},
       {},
       {},
       start + "\\\\server\\share\\KtWinIo32.sys is on a network share" + advice,
       {}},
      {"a network share, long form",
       u"\\\\?\\UNC\\server\\share\\ktx740upd.exe",
       {},
       {},
       {},
       start + "\\\\?\\UNC\\server\\share\\KtWinIo32.sys is on a network share" + advice,
       {}},
      {"a network drive",
       u"N:\\tools\\ktx740upd.exe",
       {},
       {},
       {{"N:\\", win::kDriveRemote}},
       start + "N:\\ is a network drive" + advice,
       {"GetDriveTypeW(N:\\) = 4"}},
      {"a removable drive",
       u"E:\\ktx740upd.exe",
       {},
       {},
       {{"E:\\", win::kDriveRemovable}},
       start + "E:\\ is a removable drive" + advice},
      {"an optical drive",
       u"F:\\ktx740upd.exe",
       {},
       {},
       {{"F:\\", win::kDriveCdrom}},
       start + "F:\\ is an optical drive" + advice},
      // The root of "\\?\E:\" is the folder "\\?\E:\", not the volume "\\?\E:".
      {"the root in long form",
       u"\\\\?\\E:\\ktx740upd.exe",
       {{"\\\\?\\E:\\", Descriptor({administrators, {"S-1-1-0", kModify}})}},
       {},
       {},
       start + "Everyone may write to \\\\?\\E:\\" + advice,
       {"GetDriveTypeW(E:\\) = 3", "GetFileSecurityW(\\\\?\\E:\\KtWinIo32.sys)",
        "GetFileSecurityW(\\\\?\\E:\\)"}},
      {"a safe folder in long form",
       u"\\\\?\\C:\\Program Files\\KTX740\\ktx740upd.exe",
       {},
       {},
       {},
       "",
       PlantingCheck("\\\\?\\C:\\Program Files\\KTX740\\KtWinIo32.sys")},
      {"a fixed FAT drive",
       u"G:\\ktx740upd.exe",
       {{"G:\\KtWinIo32.sys", {}}, {"G:\\", {}}},
       {},
       {},
       start + "G:\\KtWinIo32.sys has no access control (a FAT drive keeps none)" + advice},
      {"access control that can't be read",
       u"C:\\Tools\\ktx740upd.exe",
       {},
       {{"C:\\Tools", win::kErrorAccessDenied}},
       {},
       start + "the access control of C:\\Tools cannot be read (error 5)" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool accept : {false, true}) {
      SCOPED_TRACE(accept ? "accepted" : "not accepted");
      FakeWinIoSystem system;
      system.program_path = c.program;
      system.security = c.security;
      system.security_errors = c.errors;
      system.drive_types = c.drives;
      WinIoClient client(system);
      std::vector<std::string> asked;
      client.set_planting_consent([&asked, accept](const std::string& warning) {
        asked.push_back(warning);
        return accept;
      });
      const bool refused = !c.warning.empty() && !accept;
      EXPECT_EQ(client.WinIoOpen(), !refused);
      EXPECT_EQ(asked, c.warning.empty() ? std::vector<std::string>()
                                         : std::vector<std::string>{c.warning});
      EXPECT_EQ(client.refusal(), refused ? c.warning : "");
      EXPECT_EQ(client.refused_planting(), refused);
      EXPECT_EQ(client.planting_warning(), refused ? "" : c.warning);
      EXPECT_EQ(system.has_service, !refused);
      if (refused) {
        EXPECT_EQ(system.GetLastError(), win::kErrorAccessDenied);
        EXPECT_FALSE(client.IsOpen());
      }
      if (!c.checked.empty() || std::string(c.name).rfind("a network", 0) == 0) {
        // The check's own calls: those between the look for a service and the install.
        Calls calls;
        for (const std::string& call : system.calls()) {
          if (call.rfind("GetDriveTypeW", 0) == 0 || call.rfind("GetFileSecurityW", 0) == 0) {
            calls.push_back(call);
          }
        }
        EXPECT_EQ(calls, c.checked);
      }
    }
  }

  // Without a consent, a finding is refused.
  FakeWinIoSystem fake;
  fake.program_path = u"E:\\ktx740upd.exe";
  fake.drive_types = {{"E:\\", win::kDriveRemovable}};
  WinIoClient client(fake);
  EXPECT_FALSE(client.WinIoOpen());
  EXPECT_EQ(client.refusal(), start + "E:\\ is a removable drive" + advice);
  EXPECT_FALSE(fake.has_service);
}

}  // namespace
}  // namespace ktx
