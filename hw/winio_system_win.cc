/*
 * Forwards each WinIoSystem call to the matching Windows API, converting between the portable
 * SysHandle and char16_t types and Windows handles and wide strings. Static asserts tie the
 * portable constants in win:: to the Windows headers, so a mismatch stops the build instead of
 * sending a wrong code or reading a wrong offset. Named objects the programs share are created
 * with an administrators-only security descriptor that SharedObject builds for each single
 * creation. ProcessWinIo makes the process's one client on its first call, with the word size
 * taken from this build's pointer size, and the free WinIoOpen and WinIoClose forward to it.
 */
#include <windows.h>
// These build on windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cwchar>

#include "hw/winio.h"
#include "hw/winio_system.h"

namespace ktx {
namespace {

// The portable code passes these values to Windows and reads Windows structures at these offsets
// as raw bytes, so each must equal the header's value for the client to behave the same on a test
// host and on Windows.
static_assert(win::kScManagerAllAccess == SC_MANAGER_ALL_ACCESS, "");
static_assert(win::kServiceAllAccess == SERVICE_ALL_ACCESS, "");
static_assert(win::kServiceKernelDriver == SERVICE_KERNEL_DRIVER, "");
static_assert(win::kServiceDemandStart == SERVICE_DEMAND_START, "");
static_assert(win::kServiceErrorNormal == SERVICE_ERROR_NORMAL, "");
static_assert(win::kServiceControlStop == SERVICE_CONTROL_STOP, "");
static_assert(win::kServiceStopped == SERVICE_STOPPED, "");
static_assert(win::kServiceStopPending == SERVICE_STOP_PENDING, "");
static_assert(win::kServiceStatusSize == sizeof(SERVICE_STATUS), "");
static_assert(win::kServiceStatusProcessSize == sizeof(SERVICE_STATUS_PROCESS), "");
static_assert(win::kCurrentStateOffset == offsetof(SERVICE_STATUS_PROCESS, dwCurrentState), "");
// The ANSI structure is checked, but dwStartType lies at the same offset in QUERY_SERVICE_CONFIGW,
// since the two forms differ only in the type of their string pointers.
static_assert(win::kStartTypeOffset == offsetof(QUERY_SERVICE_CONFIGA, dwStartType), "");
static_assert(win::kErrorInvalidOwner == ERROR_INVALID_OWNER, "");
static_assert(win::kDelete == DELETE && win::kFileDeleteChild == FILE_DELETE_CHILD, "");
static_assert(win::kDriveFixed == DRIVE_FIXED && win::kDriveRemote == DRIVE_REMOTE, "");
static_assert(win::kDriveRemovable == DRIVE_REMOVABLE && win::kDriveCdrom == DRIVE_CDROM, "");
static_assert(win::kDriveRamdisk == DRIVE_RAMDISK, "");
static_assert(win::kSdOwnerOffset == offsetof(SECURITY_DESCRIPTOR_RELATIVE, Owner), "");
static_assert(win::kAccessAllowedCallbackAceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "");
static_assert(win::kAccessAllowedObjectAceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE, "");
static_assert(win::kAccessAllowedCallbackObjectAceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE,
              "");
static_assert(win::kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER, "");
static_assert(win::kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE, "");
static_assert(win::kErrorServiceAlreadyRunning == ERROR_SERVICE_ALREADY_RUNNING, "");
static_assert(win::kErrorServiceCannotAcceptCtrl == ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "");
static_assert(win::kWaitObject0 == WAIT_OBJECT_0, "");
static_assert(win::kWaitAbandoned == WAIT_ABANDONED, "");
static_assert(win::kWaitTimeout == WAIT_TIMEOUT, "");
static_assert(win::kWaitFailed == WAIT_FAILED, "");
// The same number serves as a wait result and as the last error that a wait which ran out leaves
// for the caller.
static_assert(win::kErrorWaitTimeout == WAIT_TIMEOUT, "");
static_assert(win::kSeDaclPresent == SE_DACL_PRESENT, "");
static_assert(win::kAccessAllowedAceType == ACCESS_ALLOWED_ACE_TYPE, "");
static_assert(win::kInheritOnlyAce == INHERIT_ONLY_ACE, "");
static_assert(win::kFileWriteData == FILE_WRITE_DATA && win::kFileWriteData == FILE_ADD_FILE, "");
static_assert(win::kFileAppendData == FILE_APPEND_DATA, "");
static_assert(win::kWriteDac == WRITE_DAC && win::kWriteOwner == WRITE_OWNER, "");
static_assert(win::kGenericAll == GENERIC_ALL, "");
static_assert(win::kSdDaclOffset == offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl), "");
static_assert(win::kSdHeaderSize == sizeof(SECURITY_DESCRIPTOR_RELATIVE), "");
static_assert(win::kAclHeaderSize == sizeof(ACL), "");
static_assert(win::kAceSidOffset == offsetof(ACCESS_ALLOWED_ACE, SidStart), "");
// Every text crosses to Windows by reinterpreting char16_t as wchar_t, which holds only while both
// are 16 bits wide, as on Windows.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 text is passed as wide text");

// Administrators and the system alone may open the objects the programs share, and
// the Administrators group owns them: an owner only an administrator's program can give.
constexpr wchar_t kAdministratorsOnly[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Handles pass through as their bit pattern, so a failure value (NULL, or INVALID_HANDLE_VALUE
// from CreateFileW) reaches the client unchanged and is compared there against 0 or
// kInvalidHandle.
HANDLE AsHandle(SysHandle handle) { return reinterpret_cast<HANDLE>(handle); }
SC_HANDLE AsService(SysHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
SysHandle FromHandle(const void* handle) { return reinterpret_cast<SysHandle>(handle); }
// The pointer is into the string's own buffer; every call here uses it within the one statement,
// while the string lives unchanged.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

class RealSystem : public WinIoSystem {
 public:
  SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                        uint32_t creation, uint32_t attributes) override {
    return FromHandle(
        ::CreateFileW(Wide(path), access, share_mode, nullptr, creation, attributes, nullptr));
  }
  bool DeviceIoControl(SysHandle device, uint32_t code, const void* in, uint32_t in_size, void* out,
                       uint32_t out_size) override {
    // With no OVERLAPPED, DeviceIoControl requires a byte-count pointer, so one is given and then
    // dropped; the input pointer is cast because the API's parameter is not const.
    DWORD returned = 0;
    return ::DeviceIoControl(AsHandle(device), code, const_cast<void*>(in), in_size, out, out_size,
                             &returned, nullptr) != FALSE;
  }
  bool CloseHandle(SysHandle handle) override { return ::CloseHandle(AsHandle(handle)) != FALSE; }

  SysHandle OpenSCManagerA(uint32_t access) override {
    // Null machine and database names select the local machine and its active services database.
    return FromHandle(::OpenSCManagerA(nullptr, nullptr, access));
  }
  SysHandle CreateServiceW(SysHandle manager, const std::u16string& name,
                           const std::u16string& display_name, uint32_t access,
                           uint32_t service_type, uint32_t start_type, uint32_t error_control,
                           const std::u16string& image_path) override {
    return FromHandle(::CreateServiceW(AsService(manager), Wide(name), Wide(display_name), access,
                                       service_type, start_type, error_control, Wide(image_path),
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  SysHandle OpenServiceW(SysHandle manager, const std::u16string& name, uint32_t access) override {
    return FromHandle(::OpenServiceW(AsService(manager), Wide(name), access));
  }
  bool QueryServiceStatusEx(SysHandle service, void* buffer, uint32_t size,
                            uint32_t* needed) override {
    // The size is passed back even when the call fails, so a caller whose buffer was too small
    // learns the size it needs.
    DWORD got = 0;
    const bool ok = ::QueryServiceStatusEx(AsService(service), SC_STATUS_PROCESS_INFO,
                                           static_cast<BYTE*>(buffer), size, &got) != FALSE;
    *needed = got;
    return ok;
  }
  bool StartServiceW(SysHandle service) override {
    return ::StartServiceW(AsService(service), 0, nullptr) != FALSE;
  }
  bool ControlService(SysHandle service, uint32_t control, void* status) override {
    return ::ControlService(AsService(service), control, static_cast<SERVICE_STATUS*>(status)) !=
           FALSE;
  }
  bool QueryServiceConfigW(SysHandle service, ServiceConfig* config) override {
    // The first call has no buffer and is expected to fail; any error but
    // ERROR_INSUFFICIENT_BUFFER means the service can't be queried, and that error stays as the
    // last error.
    DWORD needed = 0;
    ::QueryServiceConfigW(AsService(service), nullptr, 0, &needed);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    // QUERY_SERVICE_CONFIGW and the texts it points to, aligned for its pointers.
    std::vector<uint64_t> buffer((needed + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(AsService(service), query, needed, &needed)) return false;
    config->start_type = query->dwStartType;
    // Cleared first, so a service with no binary path yields an empty path, not a stale one; the
    // text is copied because it lies inside the buffer freed on return.
    config->binary_path.clear();
    if (query->lpBinaryPathName != nullptr) {
      const wchar_t* path = query->lpBinaryPathName;
      config->binary_path.assign(path, path + wcslen(path));
    }
    return true;
  }
  bool DeleteService(SysHandle service) override {
    return ::DeleteService(AsService(service)) != FALSE;
  }
  bool CloseServiceHandle(SysHandle handle) override {
    return ::CloseServiceHandle(AsService(handle)) != FALSE;
  }

  uint32_t GetLastError() override { return ::GetLastError(); }
  void SetLastError(uint32_t code) override { ::SetLastError(code); }

  uintptr_t GetModuleHandleA(const char* name) override {
    return reinterpret_cast<uintptr_t>(::GetModuleHandleA(name));
  }
  uintptr_t GetProcAddress(uintptr_t module, const char* name) override {
    return reinterpret_cast<uintptr_t>(::GetProcAddress(reinterpret_cast<HMODULE>(module), name));
  }
  bool IsWow64Process(uintptr_t function, int* wow64) override {
    using Fn = BOOL(WINAPI*)(HANDLE, BOOL*);
    BOOL flag = FALSE;
    // The pointer is the IsWow64Process that GetProcAddress found; it is called for the current
    // process's pseudo-handle, which needs no closing.
    const bool ok = reinterpret_cast<Fn>(function)(::GetCurrentProcess(), &flag) != FALSE;
    *wow64 = flag;
    return ok;
  }

  uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size) override {
    return ::GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), size);
  }

  SysHandle CreateMutexW(const std::u16string& name) override {
    // The descriptor is applied only when the mutex is created here; a mutex that already exists
    // is opened and keeps its creator's owner, which the client checks with GetObjectOwner.
    SharedObject shared;
    return FromHandle(::CreateMutexW(shared.attributes(), FALSE, Wide(name)));
  }
  SysHandle CreateEventW(const std::u16string& name) override {
    SharedObject shared;
    // Manual-reset and never set: the event is never waited on, only held, so that its handle
    // count numbers the programs using the driver.
    return FromHandle(::CreateEventW(shared.attributes(), TRUE, FALSE, Wide(name)));
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    return ::WaitForSingleObject(AsHandle(handle), milliseconds);
  }
  bool ReleaseMutex(SysHandle mutex) override { return ::ReleaseMutex(AsHandle(mutex)) != FALSE; }
  bool QueryHandleCount(SysHandle object, uint32_t* count) override {
    // HandleCount covers the handles of all processes, this one's included; NT_SUCCESS treats any
    // non-negative status as success.
    PUBLIC_OBJECT_BASIC_INFORMATION info{};
    ULONG length = 0;
    if (!NT_SUCCESS(::NtQueryObject(AsHandle(object), ObjectBasicInformation, &info, sizeof info,
                                    &length))) {
      return false;
    }
    *count = info.HandleCount;
    return true;
  }

  bool GetObjectOwner(SysHandle object, std::vector<uint8_t>* sid) override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // GetSecurityInfo returns its error instead of setting the last error, hence the SetLastError
    // below; the owner points into the descriptor, so its bytes are copied before the descriptor
    // is freed.
    const DWORD error =
        ::GetSecurityInfo(AsHandle(object), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                          nullptr, nullptr, nullptr, &descriptor);
    const bool ok = error == ERROR_SUCCESS && owner != nullptr && ::IsValidSid(owner);
    if (ok) {
      const auto* bytes = static_cast<const uint8_t*>(owner);
      sid->assign(bytes, bytes + ::GetLengthSid(owner));
    }
    if (descriptor != nullptr) ::LocalFree(descriptor);
    // A call that succeeded but gave no valid owner is reported as ERROR_INVALID_SID, so the
    // caller always sees a nonzero error with false.
    if (!ok) ::SetLastError(error != ERROR_SUCCESS ? error : ERROR_INVALID_SID);
    return ok;
  }

  bool GetFileSecurityW(const std::u16string& path, std::vector<uint8_t>* descriptor) override {
    constexpr SECURITY_INFORMATION kWanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // A first call that succeeds without a buffer means the descriptor needs no bytes, and the
    // caller gets an empty vector.
    if (::GetFileSecurityW(Wide(path), kWanted, nullptr, 0, &needed)) {
      descriptor->clear();  // nothing at all to describe it
      return true;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    // The buffer is sized from the first call; if the descriptor grew in between, the second call
    // fails with ERROR_INSUFFICIENT_BUFFER as its last error.
    descriptor->assign(needed, 0);
    return ::GetFileSecurityW(Wide(path), kWanted, descriptor->data(), needed, &needed) != FALSE;
  }
  uint32_t GetDriveTypeW(const std::u16string& root) override {
    return ::GetDriveTypeW(Wide(root));
  }

 private:
  // The security attributes of a shared object, for the length of one creation.
  class SharedObject {
   public:
    // The conversion allocates the descriptor with LocalAlloc, which the destructor frees; the
    // object must outlive the create call that uses attributes().
    SharedObject() {
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
              kAdministratorsOnly, SDDL_REVISION_1, &descriptor_, nullptr)) {
        attributes_.lpSecurityDescriptor = descriptor_;
      }
    }
    ~SharedObject() {
      if (descriptor_ != nullptr) ::LocalFree(descriptor_);
    }
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

   private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    // bInheritHandle FALSE keeps child processes from inheriting the shared handles, so only
    // programs that open the event themselves add to its count.
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  };
};

}  // namespace

// A function-local static, built on the first call; C++ makes that first construction happen once
// even when threads race.
WinIoSystem& RealWinIoSystem() {
  static RealSystem system;
  return system;
}

WinIoClient& ProcessWinIo() {
  // A 64-bit build runs only on 64-bit Windows and is k64; a 32-bit build is k32 and asks
  // IsWow64Process to find the driver file.
  static WinIoClient client(RealWinIoSystem(),
                            sizeof(void*) == 8 ? ProcessBits::k64 : ProcessBits::k32);
  return client;
}

bool WinIoOpen() { return ProcessWinIo().WinIoOpen(); }
bool WinIoClose() { return ProcessWinIo().WinIoClose(); }

}  // namespace ktx
