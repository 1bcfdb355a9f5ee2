// The Windows system calls of the WinIo driver client, behind a thin interface of
// portable types, so that the client's call sequences run and are checked on any
// host. winio_system_win.cc forwards each call to Windows unchanged; the tests
// hand the client a recording fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/windows_types.h"

namespace ktx {

// What QueryServiceConfigW tells of a service.
struct ServiceConfig {
  uint32_t start_type = 0;
  std::u16string binary_path;  // as the service manager keeps it
};

class WinIoSystem {
 public:
  virtual ~WinIoSystem() = default;

  // CreateFileW with no security attributes and no template file.
  virtual SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                                uint32_t creation, uint32_t attributes) = 0;
  // Synchronous (no OVERLAPPED); the byte count returned is dropped.
  virtual bool DeviceIoControl(SysHandle device, uint32_t code, const void* in, uint32_t in_size,
                               void* out, uint32_t out_size) = 0;
  virtual bool CloseHandle(SysHandle handle) = 0;

  // Local machine, default database.
  virtual SysHandle OpenSCManagerA(uint32_t access) = 0;
  // No load-order group, tag, dependencies, account or password.
  virtual SysHandle CreateServiceW(SysHandle manager, const std::u16string& name,
                                   const std::u16string& display_name, uint32_t access,
                                   uint32_t service_type, uint32_t start_type,
                                   uint32_t error_control, const std::u16string& image_path) = 0;
  virtual SysHandle OpenServiceW(SysHandle manager, const std::u16string& name,
                                 uint32_t access) = 0;
  // SC_STATUS_PROCESS_INFO into a SERVICE_STATUS_PROCESS of `size` bytes.
  virtual bool QueryServiceStatusEx(SysHandle service, void* buffer, uint32_t size,
                                    uint32_t* needed) = 0;
  // No arguments.
  virtual bool StartServiceW(SysHandle service) = 0;
  // `status` is a SERVICE_STATUS of kServiceStatusSize bytes.
  virtual bool ControlService(SysHandle service, uint32_t control, void* status) = 0;
  // QueryServiceConfigW, asked for the size first.
  virtual bool QueryServiceConfigW(SysHandle service, ServiceConfig* config) = 0;
  virtual bool DeleteService(SysHandle service) = 0;
  virtual bool CloseServiceHandle(SysHandle handle) = 0;

  // The calling thread's last-error value.
  virtual uint32_t GetLastError() = 0;
  virtual void SetLastError(uint32_t code) = 0;

  // Run-time lookup of a function; 0 when the module or the function is missing.
  virtual uintptr_t GetModuleHandleA(const char* name) = 0;
  virtual uintptr_t GetProcAddress(uintptr_t module, const char* name) = 0;
  // Calls the IsWow64Process found by GetProcAddress for GetCurrentProcess().
  virtual bool IsWow64Process(uintptr_t function, int* wow64) = 0;

  // GetModuleFileNameW for the program file (module NULL): the length written,
  // 0 on failure, `size` when the path was cut short.
  virtual uint32_t GetModuleFileNameW(char16_t* buffer, uint32_t size) = 0;

  // Named objects that the programs using the driver share, created or opened, with
  // a security descriptor that lets administrators and the system alone open them
  // and names the Administrators group their owner; 0 on failure. A mutex not owned
  // at first; a manual-reset event, never set. An object that existed already keeps
  // the owner its creator gave it (GetObjectOwner).
  virtual SysHandle CreateMutexW(const std::u16string& name) = 0;
  virtual SysHandle CreateEventW(const std::u16string& name) = 0;
  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
  virtual uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) = 0;
  virtual bool ReleaseMutex(SysHandle mutex) = 0;
  // How many handles to the object are open in all processes together (NtQueryObject,
  // ObjectBasicInformation).
  virtual bool QueryHandleCount(SysHandle object, uint32_t* count) = 0;
  // The owner of a kernel object (GetSecurityInfo), as SID bytes.
  virtual bool GetObjectOwner(SysHandle object, std::vector<uint8_t>* sid) = 0;

  // GetFileSecurityW: the owner and the DACL of the file or folder at `path` as a
  // self-relative security descriptor; false with the last error set when it can't be
  // had.
  virtual bool GetFileSecurityW(const std::u16string& path, std::vector<uint8_t>* descriptor) = 0;
  // GetDriveTypeW of a drive's root ("C:\\").
  virtual uint32_t GetDriveTypeW(const std::u16string& root) = 0;
};

// The real calls (winio_system_win.cc).
WinIoSystem& RealWinIoSystem();

}  // namespace ktx
