// The Windows disk rescan: a one-line diskpart script ("rescan") written to a
// temporary file and run by diskpart through cmd.exe, hidden and synchronously,
// once or, when the first run succeeds, twice. The Windows calls go through a
// thin seam of portable types; rescan_win.cc holds the real calls.
//
// The script lies in the user's temporary folder, where any program of that user,
// elevated or not, may write. Once written it is opened again for reading, sharing
// reading alone, and read back: from then until diskpart has ended nobody can write
// it, replace it or delete it, and it holds the script (a program that changed it
// in between is caught by the read-back, and nothing is run). diskpart may open it
// for reading with any sharing. cmd.exe is started without AutoRun commands (/d),
// which any program of the user could set, and by its full path (CreateProcessW,
// never through the shell's file associations).
//
// Under WOW64 (the 32-bit program on 64-bit Windows) the system folder that a
// 32-bit process sees is SysWOW64, which need not hold diskpart.exe. There the
// native folder is reached through its "Sysnative" alias: diskpart.exe is looked
// for and the 64-bit cmd.exe started there, and that cmd.exe, a 64-bit process to
// which the alias means nothing, is given diskpart by its System32 path.
#pragma once

#include <cstdint>
#include <string>

#include "hw/windows_types.h"

namespace ktx {

// Characters of each path buffer, terminator included (the Windows path limit), and
// at most the characters of cmd.exe's parameters.
constexpr uint32_t kRescanPathSize = 260;
// The script: the word, carriage return, line feed; no terminator, no byte-order mark.
constexpr char kRescanScript[] = "rescan\r\n";
constexpr uint32_t kRescanScriptSize = sizeof kRescanScript - 1;
constexpr char16_t kRescanTempPrefix[] = u"kts";
// The native system folder as a 32-bit process under WOW64 names it, beside System32.
constexpr char16_t kRescanNativeSystemAlias[] = u"Sysnative";
// CreateProcessW's flag for a console program without a console window.
constexpr uint32_t kCreateNoWindow = 0x08000000;

// What CreateProcessW is given and gives back. The command line is copied where the
// call may change it; the process inherits no handle; STARTUPINFOW has only its size,
// STARTF_USESHOWWINDOW and `show`. The new thread's handle is closed at once.
struct ProcessLaunch {
  std::u16string application;  // the program's full path
  std::u16string command_line;
  uint32_t creation_flags = 0;
  int show = 0;
  std::u16string directory;  // its current folder
  SysHandle process = 0;     // filled by the launch
};

class RescanSystem {
 public:
  virtual ~RescanSystem() = default;

  // Each returns what the Windows call of the same name returns. Buffers hold
  // kRescanPathSize characters.
  virtual uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) = 0;
  // IsWow64Process for the current process, looked up at run time; false where the
  // function does not exist.
  virtual bool IsWow64Process() = 0;
  virtual uint32_t GetFileAttributesW(const std::u16string& path) = 0;
  virtual uint32_t GetTempPathW(uint32_t size, char16_t* buffer) = 0;
  virtual uint32_t GetTempFileNameW(const std::u16string& directory, const std::u16string& prefix,
                                    uint32_t unique, char16_t* name) = 0;
  // No security attributes, no template file.
  virtual SysHandle CreateFileW(const std::u16string& path, uint32_t access, uint32_t share_mode,
                                uint32_t creation, uint32_t attributes) = 0;
  // Synchronous; the count written is dropped.
  virtual bool WriteFile(SysHandle file, const void* data, uint32_t size) = 0;
  // Synchronous; *read is the count read.
  virtual bool ReadFile(SysHandle file, void* data, uint32_t size, uint32_t* read) = 0;
  virtual bool CloseHandle(SysHandle handle) = 0;
  virtual bool CreateProcessW(ProcessLaunch* launch) = 0;
  virtual uint32_t WaitForSingleObject(SysHandle handle, uint32_t milliseconds) = 0;
  virtual bool GetExitCodeProcess(SysHandle process, uint32_t* exit_code) = 0;
  virtual bool DeleteFileW(const std::u16string& path) = 0;
};

// False when it reports INVALID_FILE_ATTRIBUTES or a directory.
bool IsFilePresent(RescanSystem& system, const std::u16string& path);

// True when diskpart was run, once or twice, whatever its exit codes. False when
// there is no diskpart.exe in the (native) system directory, no usable temporary
// directory, the script can't be created, held or read back as written, cmd.exe can't
// be started, or a path or cmd.exe's parameters would not fit 260 characters (found
// before anything is written or run). A script file that this call made is deleted on
// every path.
bool RescanDisks(RescanSystem& system);

// The real calls (rescan_win.cc).
RescanSystem& RealRescanSystem();

}  // namespace ktx
