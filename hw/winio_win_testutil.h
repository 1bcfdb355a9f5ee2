// What the tests that install the test driver (tools/winio_test_driver) through
// Wine's service manager share: the "WINIO" service as the service manager has it,
// the device, and the driver file put where a program loads it from.
#pragma once

#include <windows.h>
// These build on windows.h.
#include <sddl.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "hw/winio.h"

namespace ktx::winio_testutil {

// The folder of this test program, with its backslash.
inline std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.rfind(L'\\') + 1);
}

inline std::wstring Wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

// The service as the service manager has it: registered or not, and its start
// type and image path when it is.
struct ServiceInfo {
  bool exists = false;
  DWORD start_type = 0;
  std::wstring image_path;
  DWORD state = 0;  // SERVICE_RUNNING, ...
};

inline ServiceInfo QueryWinIoService() {
  ServiceInfo info;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return info;
  SC_HANDLE service = OpenServiceW(manager, L"WINIO", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    info.exists = true;
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(&buffer[0]);
    if (needed > 0 && QueryServiceConfigW(service, config, needed, &needed)) {
      info.start_type = config->dwStartType;
      info.image_path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) info.state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return info;
}

// Stops and deletes the "WINIO" service whatever its driver: one left by a run that
// died half-way, or a test's stand-in for another product's.
inline void RemoveAnyWinIoService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceW(manager, L"WINIO", SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

// Registers a demand-start "WINIO" service for the driver at `image` as another
// product would, and starts it when `start`.
inline bool InstallWinIoService(const std::wstring& image, bool start) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = CreateServiceW(
      manager, L"WINIO", L"WINIO", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  bool ok = service != nullptr;
  if (ok && start) ok = StartServiceW(service, 0, nullptr) != FALSE;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok;
}

// Under Wine every file and folder is owned by the user Wine runs as, whom the driver
// planting check does not trust: the tests that load the driver accept the finding, as
// the console's --backend winio:allow-unsafe-folder does.
inline void AcceptAnyDriverFolder() {
  ProcessWinIo().set_planting_consent([](const std::string&) { return true; });
}

// The SID of the user this test runs as, as text.
inline std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  std::wstring text;
  wchar_t* sid = nullptr;
  if (needed > 0 && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// A shared object made first as a program that is not an administrator's makes it:
// owned by the user, open to everyone. A mutex when `mutex`, else an event.
inline HANDLE Squat(const char16_t* name, bool mutex) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          (L"O:" + UserSid() + L"D:(A;;GA;;;WD)").c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const auto* wide = reinterpret_cast<const wchar_t*>(name);
  const HANDLE object =
      mutex ? CreateMutexW(&attributes, FALSE, wide) : CreateEventW(&attributes, TRUE, FALSE, wide);
  LocalFree(descriptor);
  return object;
}

inline bool DeviceOpens() {
  HANDLE device = CreateFileW(L"\\\\.\\WINIO", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  CloseHandle(device);
  return true;
}

// The driver file a program in `folder` (with its backslash) loads.
inline std::wstring DriverFile(const std::wstring& folder) {
  return folder + Wide(ProcessWinIo().DriverFileName());
}

// Puts the test driver where a program in `folder` loads it from.
inline bool PlaceDriver(const std::wstring& folder) {
  const std::wstring built = ProgramDirectory() + L"winio_test_driver.sys";
  return CopyFileW(built.c_str(), DriverFile(folder).c_str(), FALSE) != FALSE;
}

// How many programs use the driver: the handles to the users event, this
// program's own (opened here for the count) left out.
inline int DriverUsers() {
  HANDLE users = OpenEventW(SYNCHRONIZE, FALSE, reinterpret_cast<const wchar_t*>(kWinIoUsersName));
  if (users == nullptr) return 0;
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ULONG length = 0;
  const bool ok =
      NT_SUCCESS(NtQueryObject(users, ObjectBasicInformation, &info, sizeof info, &length));
  CloseHandle(users);
  return ok ? static_cast<int>(info.HandleCount) - 1 : -1;
}

}  // namespace ktx::winio_testutil
