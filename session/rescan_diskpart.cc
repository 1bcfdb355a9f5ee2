#include "session/rescan_diskpart.h"

#include <cstring>
#include <utility>

namespace ktx {
namespace {

bool Fits(const std::u16string& text) { return text.size() < kRescanPathSize; }

// Read when GetExitCodeProcess can't say: anything but 0 asks for no second run.
constexpr uint32_t kUnknownExitCode = 1;

// The script file while it may be on disk; deleted on a way out that leaves it.
class ScriptFile {
 public:
  ScriptFile(RescanSystem& system, std::u16string path) : system_(system), path_(std::move(path)) {}
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ~ScriptFile() {
    Release();
    if (on_disk_) system_.DeleteFileW(path_);
  }

  const std::u16string& path() const { return path_; }

  // CreateFileW, the 8 bytes (unverified here) and the close.
  bool Write() {
    const SysHandle file = system_.CreateFileW(path_, win::kGenericWrite, 0, win::kCreateAlways,
                                               win::kFileAttributeNormal);
    if (file == kInvalidHandle) return false;
    on_disk_ = true;
    system_.WriteFile(file, kRescanScript, kRescanScriptSize);
    system_.CloseHandle(file);
    return true;
  }

  // Opens the script for reading, sharing reading alone, and reads it back: true when
  // it holds the script and nothing more. From then until Release nobody can write,
  // rename or delete it; an open for writing that came first makes this one fail.
  bool Hold() {
    held_ = system_.CreateFileW(path_, win::kGenericRead, win::kFileShareRead, win::kOpenExisting,
                                win::kFileAttributeNormal);
    if (held_ == kInvalidHandle) return false;
    char bytes[kRescanScriptSize + 1] = {};
    uint32_t read = 0;
    return system_.ReadFile(held_, bytes, sizeof bytes, &read) && read == kRescanScriptSize &&
           std::memcmp(bytes, kRescanScript, kRescanScriptSize) == 0;
  }

  void Release() {
    if (held_ != kInvalidHandle) system_.CloseHandle(held_);
    held_ = kInvalidHandle;
  }

  void Delete() {
    Release();
    system_.DeleteFileW(path_);
    on_disk_ = false;
  }

 private:
  RescanSystem& system_;
  std::u16string path_;
  bool on_disk_ = true;  // GetTempFileNameW made it
  SysHandle held_ = kInvalidHandle;
};

// One run: write and hold the script, launch cmd.exe, wait for it, let go of the
// script and delete it. False when the script can't be created or held as written,
// or cmd.exe can't be started.
bool RunOnce(RescanSystem& system, ScriptFile& script, ProcessLaunch launch, uint32_t* exit_code) {
  if (!script.Write()) return false;
  if (!script.Hold() || !system.CreateProcessW(&launch)) {
    script.Delete();
    return false;
  }
  system.WaitForSingleObject(launch.process, win::kInfinite);
  *exit_code = kUnknownExitCode;
  system.GetExitCodeProcess(launch.process, exit_code);
  system.CloseHandle(launch.process);
  script.Delete();
  return true;
}

// The text a buffer of kRescanPathSize characters holds, up to its terminator.
std::u16string Text(const char16_t* buffer) {
  std::u16string text(buffer, kRescanPathSize);
  return text.substr(0, text.find(u'\0'));
}

}  // namespace

bool IsFilePresent(RescanSystem& system, const std::u16string& path) {
  const uint32_t attributes = system.GetFileAttributesW(path);
  return attributes != win::kInvalidFileAttributes &&
         (attributes & win::kFileAttributeDirectory) == 0;
}

bool RescanDisks(RescanSystem& system) {
  char16_t buffer[kRescanPathSize] = {};
  const uint32_t system_length = system.GetSystemDirectoryW(buffer, kRescanPathSize);
  if (system_length == 0 || system_length >= kRescanPathSize) return false;
  const std::u16string system_directory = Text(buffer);
  // Where this process finds diskpart.exe and cmd.exe, and how cmd.exe names diskpart.
  std::u16string native_directory = system_directory;
  if (system.IsWow64Process()) {
    const size_t slash = native_directory.rfind(u'\\');
    if (slash == std::u16string::npos) return false;
    native_directory = native_directory.substr(0, slash + 1) + kRescanNativeSystemAlias;
  }
  const std::u16string diskpart_here = native_directory + u"\\diskpart.exe";
  const std::u16string cmd = native_directory + u"\\cmd.exe";
  const std::u16string diskpart = system_directory + u"\\diskpart.exe";
  if (!Fits(diskpart_here) || !Fits(cmd) || !Fits(diskpart)) return false;
  if (!IsFilePresent(system, diskpart_here)) return false;

  char16_t temp[kRescanPathSize] = {};
  const uint32_t temp_length = system.GetTempPathW(kRescanPathSize, temp);
  if (temp_length == 0 || temp_length >= kRescanPathSize) return false;

  // GetTempFileNameW leaves the unique file on disk, empty. Without one there is no
  // rescan: a fixed name in a shared folder could be a file someone else put there.
  char16_t unique_name[kRescanPathSize] = {};
  if (system.GetTempFileNameW(Text(temp), kRescanTempPrefix, 0, unique_name) == 0) return false;
  ScriptFile script(system, Text(unique_name));
  if (!Fits(script.path())) return false;

  // cmd.exe drops the outer quotes and keeps the inner ones:
  // /d /c ""<diskpart>" /s "<script>" >nul"
  const std::u16string parameters =
      u"/d /c \"\"" + diskpart + u"\" /s \"" + script.path() + u"\" >nul\"";
  if (!Fits(parameters)) return false;
  ProcessLaunch launch;
  launch.application = cmd;
  launch.command_line = u"\"" + cmd + u"\" " + parameters;
  launch.creation_flags = kCreateNoWindow;
  launch.show = win::kSwHide;
  launch.directory = system_directory;

  uint32_t exit_code = kUnknownExitCode;
  if (!RunOnce(system, script, launch, &exit_code)) return false;
  if (exit_code != 0) return true;
  return RunOnce(system, script, launch, &exit_code);
}

}  // namespace ktx
