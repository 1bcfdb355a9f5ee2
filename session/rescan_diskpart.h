// The Windows disk rescan: a one-line diskpart script ("rescan") written to a
// temporary file and run by diskpart through cmd.exe, hidden and synchronously,
// once or, when the first run succeeds, twice. The Windows calls go through a
// thin seam of portable types; rescan_win.cc holds the real calls.
//
// Under WOW64 (the 32-bit program on 64-bit Windows) the system folder that a
// 32-bit process sees is SysWOW64, which need not hold diskpart.exe. There the
// native folder is reached through its "Sysnative" alias: diskpart.exe is looked
// for and the 64-bit cmd.exe started there, and that cmd.exe, a 64-bit process to
// which the alias means nothing, is given diskpart by its System32 path.
#pragma once

#include <cstdint>

#include "hw/windows_types.h"

namespace ktx {

// Characters of each text buffer, terminator included (the Windows path limit).
constexpr uint32_t kRescanPathSize = 260;
// The script: the word, carriage return, line feed; no terminator, no byte-order mark.
constexpr char kRescanScript[] = "rescan\r\n";
constexpr uint32_t kRescanScriptSize = sizeof kRescanScript - 1;
constexpr char kRescanTempPrefix[] = "kts";
// The native system folder as a 32-bit process under WOW64 names it, beside System32.
constexpr char kRescanNativeSystemAlias[] = "Sysnative";
// SHELLEXECUTEINFOA of the 32-bit program.
constexpr uint32_t kShellExecuteInfoSize = 60;

// The fields of SHELLEXECUTEINFOA that the rescan sets or reads; every other
// field is zero.
struct LaunchRecord {
  uint32_t size = 0;
  uint32_t mask = 0;
  uintptr_t window = 0;
  const char* verb = nullptr;
  const char* file = nullptr;
  const char* parameters = nullptr;
  const char* directory = nullptr;
  int show = 0;
  SysHandle process = 0;  // filled by the launch
};

class RescanSystem {
 public:
  virtual ~RescanSystem() = default;

  // Each returns what the Windows call of the same name returns.
  virtual uint32_t GetSystemDirectoryA(char* buffer, uint32_t size) = 0;
  // IsWow64Process for the current process, looked up at run time; false where the
  // function does not exist.
  virtual bool IsWow64Process() = 0;
  virtual uint32_t GetFileAttributesA(const char* path) = 0;
  virtual uint32_t GetTempPathA(uint32_t size, char* buffer) = 0;
  // `name` holds kRescanPathSize characters.
  virtual uint32_t GetTempFileNameA(const char* directory, const char* prefix, uint32_t unique,
                                    char* name) = 0;
  // No security attributes, no template file.
  virtual SysHandle CreateFileA(const char* path, uint32_t access, uint32_t share_mode,
                                uint32_t creation, uint32_t attributes) = 0;
  // Synchronous; the count written is dropped.
  virtual bool WriteFile(SysHandle file, const void* data, uint32_t size) = 0;
  virtual bool CloseHandle(SysHandle handle) = 0;
  virtual bool ShellExecuteExA(LaunchRecord* record) = 0;
  virtual uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) = 0;
  virtual bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) = 0;
  virtual bool DeleteFileA(const char* path) = 0;
};

// False when it reports INVALID_FILE_ATTRIBUTES or a directory.
bool IsFilePresent(RescanSystem& system, const char* path);

// True when diskpart was run, once or twice, whatever its exit codes. False when
// there is no diskpart.exe in the (native) system directory, no usable temporary
// directory, the script can't be created, cmd.exe can't be started, or a path or
// the parameter text would not fit its 260-character buffer (found before
// anything is written or run). A script file that this call made is deleted on
// every path.
bool RescanDisks(RescanSystem& system);

// The real calls (rescan_win.cc).
RescanSystem& RealRescanSystem();

}  // namespace ktx
