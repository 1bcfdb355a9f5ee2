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
};

constexpr uint32_t kFullAccess = 0x1F01FF;   // FILE_ALL_ACCESS
constexpr uint32_t kReadExecute = 0x1200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr uint32_t kModify = 0x1301BF;       // read, write, execute, delete

// A self-relative security descriptor holding a DACL of `aces`.
std::vector<uint8_t> Descriptor(const std::vector<Ace>& aces) {
  std::vector<uint8_t> acl(win::kAclHeaderSize, 0);
  acl[0] = 2;  // ACL_REVISION
  for (const Ace& ace : aces) {
    const std::vector<uint8_t> sid = SidBytes(ace.sid);
    std::vector<uint8_t> entry(win::kAceSidOffset, 0);
    entry[0] = ace.type;
    entry[1] = ace.flags;
    PutLe32(entry.data(), win::kAceMaskOffset, ace.mask);
    entry.insert(entry.end(), sid.begin(), sid.end());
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
    std::string image_path;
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
  // What a wait on the guard mutex gives.
  uint32_t guard_wait = win::kWaitObject0;
  // The security descriptors of files and folders by path; any other has
  // AdministratorsOnly(). And GetFileSecurityW's error by path.
  std::map<std::string, std::vector<uint8_t>> security;
  std::map<std::string, uint32_t> security_errors;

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

  bool QueryServiceConfigA(SysHandle service_handle, void* buffer, uint32_t size,
                           uint32_t* needed) override {
    const std::string line =
        "QueryServiceConfigA(" + H(service_handle) + ", " + std::to_string(size) + ")";
    *needed = kConfigSize;
    uint32_t error = Fault("QueryServiceConfigA");
    if (error == 0 && size < kConfigSize) error = win::kErrorInsufficientBuffer;
    if (error != 0) return Failed(line, error);
    std::memset(buffer, 0, size);
    PutLe32(buffer, win::kStartTypeOffset, service.start_type);
    return Succeeded(line + " = start " + std::to_string(service.start_type));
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
    return OpenNamed("CreateMutexW(" + Narrow(name) + ")", "CreateMutexW");
  }
  SysHandle CreateEventW(const std::u16string& name) override {
    return OpenNamed("CreateEventW(" + Narrow(name) + ")", "CreateEventW");
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    const uint32_t result = Holds(handle, Kind::kNamed) ? guard_wait : win::kWaitFailed;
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
  bool GetTokenUserSid(std::vector<uint8_t>* sid) override {
    calls_.push_back("GetTokenUserSid");
    *sid = SidBytes(kUserSid);
    return true;
  }

 private:
  enum class Kind { kDevice, kManager, kService, kNamed };
  static constexpr uintptr_t kKernel32 = 0x7C800000;
  static constexpr uintptr_t kIsWow64Process = 0x7C801000;
  static constexpr uint32_t kConfigSize = 36;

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
  SysHandle OpenNamed(const std::string& line, const std::string& call) {
    if (uint32_t error = Fault(call)) return Failed(line, error, "0");
    const SysHandle handle = next_named_++;
    handles_[handle] = Kind::kNamed;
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

// The guard mutex taken and let go; its handle is #`handle`.
Calls GuardTaken(SysHandle handle) {
  return {"CreateMutexW(Global\\ktx740-winio-guard) = " + H(handle),
          "WaitForSingleObject(" + H(handle) + ", 60000) = 0"};
}
Calls GuardDropped(SysHandle handle) {
  return {"ReleaseMutex(" + H(handle) + ")", "CloseHandle(" + H(handle) + ")"};
}

// WinIoOpen up to the install: the guard (#101) taken, the users event (#102) held,
// the direct open fails and nobody else uses the driver, the driver file is chosen (a
// 64-bit process needs no WOW64 test for that).
Calls OpenPrologue(bool wow64, ProcessBits bits = ProcessBits::k32) {
  Calls calls = Join({GuardTaken(101),
                      {std::string(kUsers) + " = #102", std::string(kOpenAtOnce) + " = INVALID (2)",
                       "QueryHandleCount(#102) = 1"}});
  if (bits == ProcessBits::k32) {
    calls.insert(calls.end(), {"GetModuleHandleA(kernel32)", "GetProcAddress(IsWow64Process)",
                               std::string("IsWow64Process = ") + (wow64 ? "1" : "0")});
  }
  calls.push_back("GetModuleFileNameW");
  return calls;
}

// The check of who may write to the driver `image` and to its folder.
Calls PlantingCheck(const std::string& image) {
  std::string folder = image.substr(0, image.rfind('\\') + 1);
  if (folder.size() > 3) folder.pop_back();
  return {"GetTokenUserSid", "GetFileSecurityW(" + image + ")", "GetFileSecurityW(" + folder + ")"};
}

// The end of WinIoOpen: a failed one gives its users event back; the guard goes.
Calls OpenEpilogue(bool opened) {
  return Join({opened ? Calls() : Calls{"CloseHandle(#102)"}, GuardDropped(101)});
}

// RemoveDriverService when there is no "WINIO" service; handles from `first`.
Calls RemoveWithoutService(SysHandle first) {
  return {"OpenSCManagerA(F003F) = " + H(first),
          "OpenServiceW(" + H(first) + ", WINIO, F01FF) = 0 (1060)",
          "CloseServiceHandle(" + H(first) + ")",
          "OpenSCManagerA(F003F) = " + H(first + 1),
          "OpenServiceW(" + H(first + 1) + ", WINIO, F01FF) = 0 (1060)",
          "CloseServiceHandle(" + H(first + 1) + ")"};
}

// RemoveDriverService of a service with `start_type`: stopped (when `running`),
// then deleted when demand-start; handles from `first`.
Calls RemoveService(SysHandle first, uint32_t start_type, bool running) {
  const std::string m1 = H(first), s1 = H(first + 1), m2 = H(first + 2), s2 = H(first + 3);
  Calls calls = {"OpenSCManagerA(F003F) = " + m1,
                 "OpenServiceW(" + m1 + ", WINIO, F01FF) = " + s1,
                 "CloseServiceHandle(" + m1 + ")",
                 "ControlService(" + s1 + ", 1)" + (running ? "" : " = FAIL (1062)"),
                 "CloseServiceHandle(" + s1 + ")",
                 "OpenSCManagerA(F003F) = " + m2,
                 "OpenServiceW(" + m2 + ", WINIO, F01FF) = " + s2,
                 "CloseServiceHandle(" + m2 + ")",
                 "QueryServiceConfigA(" + s2 + ", 0) = FAIL (122)",
                 "QueryServiceConfigA(" + s2 + ", 36) = start " + std::to_string(start_type)};
  if (start_type == win::kServiceDemandStart) calls.push_back("DeleteService(" + s2 + ")");
  calls.push_back("CloseServiceHandle(" + s2 + ")");
  return calls;
}

std::string CreateCall(SysHandle manager, const std::string& image) {
  return "CreateServiceW(" + H(manager) + ", WINIO, WINIO, F01FF, 1, 3, 1, " + image + ")";
}

class WinIoTest : public ::testing::Test {
 protected:
  FakeWinIoSystem system_;
  WinIoClient client_{system_};
};

TEST_F(WinIoTest, DeviceThatOpensAtOnceNeedsNoServiceManager) {
  system_.device_exists = true;
  EXPECT_TRUE(client_.WinIoOpen());
  EXPECT_TRUE(client_.IsOpen());
  EXPECT_EQ(system_.calls(),
            Join({GuardTaken(101),
                  {std::string(kUsers) + " = #102", std::string(kOpenAtOnce) + " = #1"},
                  OpenEpilogue(true)}));
  EXPECT_EQ(client_.planting_warning(), "");  // nothing installed, nothing checked

  // A second open keeps the one handle.
  system_.ClearCalls();
  EXPECT_TRUE(client_.WinIoOpen());
  EXPECT_EQ(system_.calls(), Calls());
  EXPECT_EQ(system_.OpenHandles(), std::vector<std::string>({"#1", "#102"}));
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
                                    RemoveWithoutService(1),
                                    {"OpenSCManagerA(F003F) = #3", CreateCall(3, c.image) + " = #4",
                                     "OpenServiceW(#3, WINIO, F01FF) = #5",
                                     "QueryServiceStatusEx(#5, 36) = state 1", "StartServiceW(#5)",
                                     std::string(kOpenShared) + " = #6", "CloseServiceHandle(#3)",
                                     "CloseServiceHandle(#4)", "CloseServiceHandle(#5)"},
                                    OpenEpilogue(true)}));
    EXPECT_EQ(system.service.image_path, c.image);
    EXPECT_EQ(client.planting_warning(), "");
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>({"#6", "#102"}));
  }
}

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
    system.service = {c.start_type, c.state, "C:\\old\\KtWinIo32.sys"};
    // The running driver is there, but a process holding it makes the direct open fail.
    system.Fail("CreateFileW", 32);
    WinIoClient client(system);
    EXPECT_EQ(client.WinIoOpen(), c.opens);
    Calls expected = Join({OpenPrologue(false), PlantingCheck(kDriver32),
                           RemoveService(1, c.start_type, c.state == win::kServiceRunning)});
    expected[3] = std::string(kOpenAtOnce) + " = INVALID (32)";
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
      {"second CreateFileW", [](FakeWinIoSystem& s) { s.Fail("CreateFileW", 5, 1); }, 5,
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
                                    RemoveWithoutService(1), c.install, OpenEpilogue(false)}));
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
  }
}

TEST_F(WinIoTest, StartThatFindsTheServiceRunningCountsAsStarted) {
  system_.Fail("StartServiceW", win::kErrorServiceAlreadyRunning);
  system_.Fail("CreateFileW", win::kErrorFileNotFound, 0);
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
    system.program_path = std::u16string(c.directory_length, u'a') + u"\\ktx740upd_win.exe";
    WinIoClient client(system);
    const bool opened = client.WinIoOpen();
    EXPECT_EQ(opened, c.fits);
    if (c.fits) {
      EXPECT_EQ(client.driver_path().size(), 255u);
      continue;
    }
    EXPECT_EQ(system.GetLastError(), win::kErrorFilenameExcedRange);
    EXPECT_EQ(system.calls(), Join({OpenPrologue(false), OpenEpilogue(false)}));
  }
}

TEST_F(WinIoTest, ProgramPathThatCannotBeHadFailsWithItsError) {
  system_.Fail("GetModuleFileNameW", 8);
  EXPECT_FALSE(client_.WinIoOpen());
  EXPECT_EQ(system_.GetLastError(), 8u);
  EXPECT_EQ(system_.calls(), Join({OpenPrologue(false), OpenEpilogue(false)}));

  FakeWinIoSystem system;
  system.program_path = u"C:\\" + std::u16string(40000, u'a') + u"\\ktx740upd_win.exe";
  WinIoClient client(system);
  EXPECT_FALSE(client.WinIoOpen());
  EXPECT_EQ(system.GetLastError(), win::kErrorFilenameExcedRange);
  EXPECT_EQ(system.calls(), Join({OpenPrologue(false), OpenEpilogue(false)}));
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
  EXPECT_EQ(system_.calls(), Join({GuardTaken(103),
                                   {"DeviceIoControl(#6, 8010204C, in 0, out 0)", "CloseHandle(#6)",
                                    "QueryHandleCount(#102) = 1"},
                                   RemoveService(7, win::kServiceDemandStart, true),
                                   {"CloseHandle(#102)"},
                                   GuardDropped(103)}));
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
    EXPECT_EQ(system.calls(),
              Join({GuardTaken(101),
                    {std::string(kUsers) + " = #102", "QueryHandleCount(#102) = 1"},
                    c.has_service ? RemoveService(1, c.start_type, true) : RemoveWithoutService(1),
                    {"CloseHandle(#102)"},
                    GuardDropped(101)}));
    EXPECT_EQ(system.OpenHandles(), std::vector<std::string>());
    EXPECT_EQ(system.has_service, c.kept);
    if (c.kept) {
      EXPECT_EQ(system.service.state, win::kServiceStopped);
    }
  }
}

TEST_F(WinIoTest, RemoveStopsOnAFailedConfigurationQuery) {
  struct Case {
    const char* name;
    int nth;
    uint32_t error;
    Calls tail;
  } cases[] = {
      {"size query fails otherwise", 0, 5, {"QueryServiceConfigA(#4, 0) = FAIL (5)"}},
      {"second query fails",
       1,
       5,
       {"QueryServiceConfigA(#4, 0) = FAIL (122)", "QueryServiceConfigA(#4, 36) = FAIL (5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.has_service = true;
    system.Fail("QueryServiceConfigA", c.error, c.nth);
    WinIoClient client(system);
    EXPECT_FALSE(client.RemoveDriverService());
    EXPECT_TRUE(system.has_service);
    Calls expected = RemoveService(1, win::kServiceDemandStart, false);
    expected.resize(8);
    EXPECT_EQ(system.calls(), Join({expected, c.tail, {"CloseServiceHandle(#4)"}}));
  }
}

TEST_F(WinIoTest, PortRequestsCarryTheSevenByteRecord) {
  system_.device_exists = true;
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  system_.port_reply = 0x12345678;
  struct Case {
    uint8_t width;
    const char* request;
  } reads[] = {
      {1, "DeviceIoControl(#1, 80102050, in 7 [FF 0C 00 00 00 00 01], out 4)"},
      {2, "DeviceIoControl(#1, 80102050, in 7 [FF 0C 00 00 00 00 02], out 4)"},
      {4, "DeviceIoControl(#1, 80102050, in 7 [FF 0C 00 00 00 00 04], out 4)"},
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
            Calls({"DeviceIoControl(#1, 80102054, in 7 [F8 0C 34 08 01 80 04], out 0)"}));

  system_.Fail("DeviceIoControl", 31, 4);
  uint32_t value = 0xAAAA;
  EXPECT_FALSE(client_.PortRead(0xCFC, &value, 4));
  EXPECT_TRUE(client_.PortWrite(0xCF8, 0, 4));  // nothing is retried, nothing sticks
}

TEST_F(WinIoTest, MapTakesTheAddressAtOffset24AndUnmapPassesTheRecordBack) {
  system_.device_exists = true;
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
  EXPECT_EQ(system_.calls(), Calls({"DeviceIoControl(#1, 80102040, in 40, out 40)",
                                    "DeviceIoControl(#1, 80102044, in 40, out 0)"}));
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
  system_.device_exists = true;
  ASSERT_TRUE(client_.WinIoOpen());
  system_.ClearCalls();
  system_.port_reply = 0xFFFF1CE5;
  HwAccess hw(&client_);
  uint16_t vendor = 0;
  EXPECT_TRUE(hw.PciReadW(0x0108, 0x00, &vendor));
  EXPECT_EQ(vendor, 0x1CE5);
  EXPECT_EQ(system_.calls(),
            Calls({"DeviceIoControl(#1, 80102054, in 7 [F8 0C 00 08 01 80 04], out 0)",
                   "DeviceIoControl(#1, 80102050, in 7 [FC 0C 00 00 00 00 02], out 4)"}));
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
                    {std::string(kUsers) + " = #102", std::string(kOpenAtOnce) + " = INVALID (32)",
                     "QueryHandleCount(#102) = 2",
                     std::string(kOpenShared) + (c.opens ? " = #1" : " = INVALID (2)")},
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
              Join({GuardTaken(103),
                    {"DeviceIoControl(#6, 8010204C, in 0, out 0)", "CloseHandle(#6)", count},
                    c.removed ? RemoveService(7, win::kServiceDemandStart, true) : Calls(),
                    {"CloseHandle(#102)"},
                    GuardDropped(103)}));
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
    system.device_exists = true;
    system.guard_wait = win::kWaitAbandoned;
    WinIoClient client(system);
    EXPECT_TRUE(client.WinIoOpen());
    EXPECT_EQ(
        system.calls(),
        Calls({"CreateMutexW(Global\\ktx740-winio-guard) = #101",
               "WaitForSingleObject(#101, 60000) = 80", std::string(kUsers) + " = #102",
               std::string(kOpenAtOnce) + " = #1", "ReleaseMutex(#101)", "CloseHandle(#101)"}));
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
                             "WaitForSingleObject(#101, 60000) = 102", "CloseHandle(#101)"};
    EXPECT_EQ(system.calls(), timed_out);
    system.ClearCalls();
    EXPECT_TRUE(client.WinIoClose());
    EXPECT_EQ(system.calls(), Join({{"CreateMutexW(Global\\ktx740-winio-guard) = #102",
                                     "WaitForSingleObject(#102, 60000) = 102", "CloseHandle(#102)",
                                     std::string(kUsers) + " = #103", "QueryHandleCount(#103) = 1"},
                                    RemoveService(1, win::kServiceDemandStart, false),
                                    {"CloseHandle(#103)"}}));
    EXPECT_FALSE(system.has_service);
  }
  {
    SCOPED_TRACE("no shared objects");
    FakeWinIoSystem system;
    system.other_users = 1;  // not seen without the users event
    system.Fail("CreateMutexW", win::kErrorAccessDenied);
    system.Fail("CreateEventW", win::kErrorAccessDenied);
    system.Fail("CreateMutexW", win::kErrorAccessDenied, 1);
    system.Fail("CreateEventW", win::kErrorAccessDenied, 1);
    WinIoClient client(system);
    EXPECT_TRUE(client.WinIoOpen());
    Calls open = {"CreateMutexW(Global\\ktx740-winio-guard) = 0 (5)",
                  std::string(kUsers) + " = 0 (5)",
                  std::string(kOpenAtOnce) + " = INVALID (2)",
                  "GetModuleHandleA(kernel32)",
                  "GetProcAddress(IsWow64Process)",
                  "IsWow64Process = 0",
                  "GetModuleFileNameW"};
    const Calls& calls = system.calls();
    ASSERT_GE(calls.size(), open.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + open.size()), open);
    EXPECT_EQ(calls.back(), "CloseServiceHandle(#5)");
    system.ClearCalls();
    EXPECT_TRUE(client.WinIoClose());
    EXPECT_EQ(system.calls(), Join({{"CreateMutexW(Global\\ktx740-winio-guard) = 0 (5)",
                                     "DeviceIoControl(#6, 8010204C, in 0, out 0)",
                                     "CloseHandle(#6)", std::string(kUsers) + " = 0 (5)"},
                                    RemoveService(7, win::kServiceDemandStart, true)}));
  }
}

// Who may change a file or folder, from its security descriptor.
TEST(DriverPlantingTest, UntrustedWriter) {
  const Ace system = {"S-1-5-18", kFullAccess};
  const Ace administrators = {"S-1-5-32-544", kFullAccess};
  const Ace users_read = {"S-1-5-32-545", kReadExecute};
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    bool folder;
    std::string writer;
  } cases[] = {
      {"administrators only", AdministratorsOnly(), true, ""},
      {"administrators only (file)", AdministratorsOnly(), false, ""},
      {"the running user", Descriptor({system, {kUserSid, kFullAccess}}), true, ""},
      {"TrustedInstaller and creator owner",
       Descriptor({{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", kFullAccess},
                   {"S-1-3-0", kFullAccess}}),
       false, ""},
      {"Users may modify", Descriptor({system, administrators, {"S-1-5-32-545", kModify}}), true,
       "Users"},
      {"Everyone may write data", Descriptor({administrators, {"S-1-1-0", 0x2}}), false,
       "Everyone"},
      {"generic write", Descriptor({{"S-1-5-11", win::kGenericWrite}}), false,
       "Authenticated Users"},
      {"generic all", Descriptor({{"S-1-5-4", win::kGenericAll}}), true, "Interactive"},
      {"change of permissions", Descriptor({{"S-1-5-32-545", win::kWriteDac}}), false, "Users"},
      {"change of owner", Descriptor({{"S-1-5-32-545", win::kWriteOwner}}), true, "Users"},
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
      // Denied rights are not weighed: the warning errs on the safe side.
      {"denied first", Descriptor({{"S-1-1-0", 0x2, 0, 1}, {"S-1-1-0", 0x2}}), true, "Everyone"},
      {"a denial alone", Descriptor({{"S-1-1-0", 0x2, 0, 1}}), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UntrustedWriter(c.descriptor, c.folder, SidBytes(kUserSid)), c.writer);
  }

  // What has no access control, or none that can be made out, lets anyone write.
  std::vector<uint8_t> no_dacl = AdministratorsOnly();
  no_dacl[win::kSdControlOffset] = 0;
  std::vector<uint8_t> null_dacl = AdministratorsOnly();
  PutLe32(null_dacl.data(), win::kSdDaclOffset, 0);
  std::vector<uint8_t> cut = AdministratorsOnly();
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
    EXPECT_EQ(UntrustedWriter(descriptor, true, SidBytes(kUserSid)), "anyone");
  }
  EXPECT_EQ(SidText(SidBytes("S-1-5-21-1000-2000-3000-1001")), "S-1-5-21-1000-2000-3000-1001");
  EXPECT_EQ(SidText({1, 5, 0}), "");
}

// Before the service is installed, the driver file and its folder are checked; a
// finding is a warning, and the install goes on.
TEST(DriverPlantingTest, OpenWarnsAndInstallsAllTheSame) {
  const std::string advice =
      ". Keep the program in a folder only administrators can change, such as one under "
      "C:\\Program Files.";
  const std::string start = "users who are not administrators may be able to replace the driver: ";
  struct Case {
    const char* name;
    std::u16string program;
    std::map<std::string, std::vector<uint8_t>> security;
    std::map<std::string, uint32_t> errors;
    std::string warning;
  } cases[] = {
      {"Program Files", u"C:\\Program Files\\KTX740\\ktx740upd.exe", {}, {}, ""},
      {"a folder users may change",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools", Descriptor({{"S-1-5-11", kModify}})}},
       {},
       start + "Authenticated Users may write to C:\\Tools" + advice},
      {"a driver file users may change",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools\\KtWinIo32.sys", Descriptor({{"S-1-5-32-545", kModify}})},
        {"C:\\Tools", Descriptor({{"S-1-1-0", kModify}})}},
       {},
       start + "Users may write to C:\\Tools\\KtWinIo32.sys" + advice},
      {"no driver file in a safe folder",
       u"C:\\Tools\\ktx740upd.exe",
       {},
       {{"C:\\Tools\\KtWinIo32.sys", win::kErrorFileNotFound}},
       ""},
      {"no driver file in a folder users may change",
       u"C:\\Tools\\ktx740upd.exe",
       {{"C:\\Tools", Descriptor({{"S-1-1-0", kModify}})}},
       {{"C:\\Tools\\KtWinIo32.sys", win::kErrorFileNotFound}},
       start + "Everyone may write to C:\\Tools" + advice},
      {"a FAT stick",
       u"E:\\ktx740upd.exe",
       {{"E:\\KtWinIo32.sys", {}}, {"E:\\", {}}},
       {},
       start + "E:\\KtWinIo32.sys has no access control (a FAT drive keeps none)" + advice},
      {"access control that can't be read",
       u"\\\\server\\share\\ktx740upd.exe",
       {},
       {{"\\\\server\\share", win::kErrorAccessDenied}},
       start + "the access control of \\\\server\\share cannot be read (error 5)" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinIoSystem system;
    system.program_path = c.program;
    system.security = c.security;
    system.security_errors = c.errors;
    WinIoClient client(system);
    EXPECT_TRUE(client.WinIoOpen());
    EXPECT_EQ(client.planting_warning(), c.warning);
    EXPECT_TRUE(system.has_service);
    EXPECT_EQ(system.service.state, win::kServiceRunning);
  }
}

}  // namespace
}  // namespace ktx
