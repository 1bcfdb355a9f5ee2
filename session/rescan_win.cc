/*
 * Binds the RescanSystem interface to the Win32 API: RealSystem forwards each call to the function
 * of the same name, converting char16_t text to wchar_t and SysHandle to HANDLE. The
 * static_asserts check that the constants and sizes the interface uses equal their windows.h
 * values, so they can be passed straight through. RealRescanSystem hands out one instance, and
 * RescanDisks() runs the RescanDisks overload that takes a RescanSystem with it.
 */
#include <windows.h>

#include <vector>

#include "hw/winio.h"
#include "hw/winio_system.h"
#include "session/rescan.h"
#include "session/rescan_diskpart.h"

namespace ktx {
namespace {

static_assert(win::kGenericRead == GENERIC_READ && win::kGenericWrite == GENERIC_WRITE, "");
static_assert(win::kFileShareRead == FILE_SHARE_READ, "");
static_assert(win::kCreateAlways == CREATE_ALWAYS && win::kOpenExisting == OPEN_EXISTING, "");
static_assert(win::kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL, "");
static_assert(win::kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "");
static_assert(win::kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "");
static_assert(win::kInfinite == INFINITE, "");
static_assert(win::kSwHide == SW_HIDE, "");
static_assert(kCreateNoWindow == CREATE_NO_WINDOW, "");
static_assert(kRescanPathSize == MAX_PATH, "");
// The casts in Wide hold only because char16_t and wchar_t have the same size, and wchar_t text on
// Windows is UTF-16.
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 text is passed as wide text");

HANDLE AsHandle(SysHandle handle) { return reinterpret_cast<HANDLE>(handle); }
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
wchar_t* Wide(char16_t* buffer) { return reinterpret_cast<wchar_t*>(buffer); }

class RealSystem : public RescanSystem {
 public:
  uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) override {
    return ::GetSystemDirectoryW(Wide(buffer), size);
  }
  bool IsWow64Process() override { return RunsUnderWow64(RealWinIoSystem()); }
  uint32_t GetFileAttributesW(const std::u16string& path) override {
    return ::GetFileAttributesW(Wide(path));
  }
  uint32_t GetTempPathW(uint32_t size, char16_t* buffer) override {
    return ::GetTempPathW(size, Wide(buffer));
  }
  uint32_t GetTempFileNameW(const std::u16string& directory, const std::u16string& prefix,
                            uint32_t unique, char16_t* name) override {
    return ::GetTempFileNameW(Wide(directory), Wide(prefix), unique, Wide(name));
  }
  SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                        uint32_t creation, uint32_t attributes) override {
    return reinterpret_cast<SysHandle>(
        ::CreateFileW(Wide(path), access, share_mode, nullptr, creation, attributes, nullptr));
  }
  bool WriteFile(SysHandle file, const void* data, uint32_t size) override {
    DWORD written = 0;
    return ::WriteFile(AsHandle(file), data, size, &written, nullptr) != FALSE;
  }
  bool ReadFile(SysHandle file, void* data, uint32_t size, uint32_t* read) override {
    DWORD got = 0;
    const bool ok = ::ReadFile(AsHandle(file), data, size, &got, nullptr) != FALSE;
    *read = got;
    return ok;
  }
  bool CloseHandle(SysHandle handle) override { return ::CloseHandle(AsHandle(handle)) != FALSE; }
  bool CreateProcessW(ProcessLaunch* launch) override {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // STARTF_USESHOWWINDOW makes the new process honour wShowWindow, such as SW_HIDE.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(launch->show);
    // CreateProcessW may write into the command line.
    std::vector<wchar_t> command_line(launch->command_line.begin(), launch->command_line.end());
    // The vector copies the characters without the terminator, so one is added before
    // CreateProcessW reads the buffer.
    command_line.push_back(L'\0');
    PROCESS_INFORMATION started = {};
    // Handles are not inherited, and an empty directory passes null, so the child starts in the
    // caller's current directory.
    if (!::CreateProcessW(Wide(launch->application), command_line.data(), nullptr, nullptr, FALSE,
                          launch->creation_flags, nullptr,
                          launch->directory.empty() ? nullptr : Wide(launch->directory), &startup,
                          &started)) {
      return false;
    }
    ::CloseHandle(started.hThread);
    // The thread handle is closed at once because nothing here uses it; the process handle goes to
    // the caller, who must close it with CloseHandle.
    launch->process = reinterpret_cast<SysHandle>(started.hProcess);
    return true;
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    return ::WaitForSingleObject(AsHandle(handle), milliseconds);
  }
  bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) override {
    DWORD code = 0;
    const bool ok = ::GetExitCodeProcess(AsHandle(process), &code) != FALSE;
    // exit_code is left unchanged when the call fails.
    if (ok) *exit_code = code;
    return ok;
  }
  bool DeleteFileW(const std::u16string& path) override {
    return ::DeleteFileW(Wide(path)) != FALSE;
  }
};

}  // namespace

RescanSystem& RealRescanSystem() {
  // The function-local static is built once, on the first call, even when first calls run
  // concurrently.
  static RealSystem system;
  return system;
}

bool RescanDisks() { return RescanDisks(RealRescanSystem()); }

}  // namespace ktx
