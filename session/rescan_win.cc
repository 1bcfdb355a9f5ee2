#include <windows.h>
// shellapi.h builds on windows.h.
#include <shellapi.h>

#include "hw/winio.h"
#include "hw/winio_system.h"
#include "session/rescan.h"
#include "session/rescan_diskpart.h"

namespace ktx {
namespace {

static_assert(win::kGenericWrite == GENERIC_WRITE, "");
static_assert(win::kCreateAlways == CREATE_ALWAYS, "");
static_assert(win::kFileAttributeNormal == FILE_ATTRIBUTE_NORMAL, "");
static_assert(win::kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "");
static_assert(win::kInvalidFileAttributes == INVALID_FILE_ATTRIBUTES, "");
static_assert(win::kInfinite == INFINITE, "");
static_assert(win::kSeeMaskNoCloseProcess == SEE_MASK_NOCLOSEPROCESS, "");
static_assert(win::kSwHide == SW_HIDE, "");
static_assert(kRescanPathSize == MAX_PATH, "");
static_assert(sizeof(void*) == 8 || kShellExecuteInfoSize == sizeof(SHELLEXECUTEINFOA),
              "the 32-bit program's launch record");

HANDLE AsHandle(SysHandle handle) { return reinterpret_cast<HANDLE>(handle); }

class RealSystem : public RescanSystem {
 public:
  uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) override {
    return ::GetSystemDirectoryA(buffer, size);
  }
  bool IsWow64Process() override { return RunsUnderWow64(RealWinIoSystem()); }
  uint32_t GetFileAttributesA(const char* path) override { return ::GetFileAttributesA(path); }
  uint32_t GetTempPathA(uint32_t size, char* buffer) override {
    return ::GetTempPathA(size, buffer);
  }
  uint32_t GetTempFileNameA(const char* directory, const char* prefix, uint32_t unique,
                            char* name) override {
    return ::GetTempFileNameA(directory, prefix, unique, name);
  }
  SysHandle CreateFileA(const char* path, uint32_t access, uint32_t share_mode, uint32_t creation,
                        uint32_t attributes) override {
    return reinterpret_cast<SysHandle>(
        ::CreateFileA(path, access, share_mode, nullptr, creation, attributes, nullptr));
  }
  bool WriteFile(SysHandle file, const void* data, uint32_t size) override {
    DWORD written = 0;
    return ::WriteFile(AsHandle(file), data, size, &written, nullptr) != FALSE;
  }
  bool CloseHandle(SysHandle handle) override { return ::CloseHandle(AsHandle(handle)) != FALSE; }
  bool ShellExecuteExA(LaunchRecord* record) override {
    SHELLEXECUTEINFOA info = {};
    // The record's size is the 32-bit program's; a 64-bit test build has its own.
    info.cbSize = sizeof info;
    info.fMask = record->mask;
    info.hwnd = reinterpret_cast<HWND>(record->window);
    info.lpVerb = record->verb;
    info.lpFile = record->file;
    info.lpParameters = record->parameters;
    info.lpDirectory = record->directory;
    info.nShow = record->show;
    const bool ok = ::ShellExecuteExA(&info) != FALSE;
    record->process = reinterpret_cast<SysHandle>(info.hProcess);
    return ok;
  }
  uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) override {
    return ::WaitForSingleObject(AsHandle(handle), milliseconds);
  }
  bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) override {
    DWORD code = 0;
    const bool ok = ::GetExitCodeProcess(AsHandle(process), &code) != FALSE;
    if (ok) *exit_code = code;
    return ok;
  }
  bool DeleteFileA(const char* path) override { return ::DeleteFileA(path) != FALSE; }
};

}  // namespace

RescanSystem& RealRescanSystem() {
  static RealSystem system;
  return system;
}

bool RescanDisks() { return RescanDisks(RealRescanSystem()); }

}  // namespace ktx
