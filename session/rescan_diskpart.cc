#include "session/rescan_diskpart.h"

#include <string>
#include <utility>

namespace ktx {
namespace {

bool Fits(const std::string& text) { return text.size() < kRescanPathSize; }

// Read when GetExitCodeProcess can't say: anything but 0 asks for no second run.
constexpr uint32_t kUnknownExitCode = 1;

// The script file while it may be on disk; deleted on a way out that leaves it.
class ScriptFile {
 public:
  ScriptFile(RescanSystem& system, std::string path, bool on_disk)
      : system_(system), path_(std::move(path)), on_disk_(on_disk) {}
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ~ScriptFile() {
    if (on_disk_) system_.DeleteFileA(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // CreateFileA, the 8 bytes (unverified) and the close.
  bool Write() {
    const SysHandle file = system_.CreateFileA(path_.c_str(), win::kGenericWrite, 0,
                                               win::kCreateAlways, win::kFileAttributeNormal);
    if (file == kInvalidHandle) return false;
    on_disk_ = true;
    system_.WriteFile(file, kRescanScript, kRescanScriptSize);
    system_.CloseHandle(file);
    return true;
  }

  void Delete() {
    system_.DeleteFileA(path_.c_str());
    on_disk_ = false;
  }

 private:
  RescanSystem& system_;
  std::string path_;
  bool on_disk_;
};

// One run: write the script, launch cmd.exe, wait for it, delete the script.
// False when the script can't be created or cmd.exe can't be started.
bool RunOnce(RescanSystem& system, ScriptFile& script, const std::string& cmd,
             const std::string& parameters, uint32_t* exit_code) {
  if (!script.Write()) return false;
  LaunchRecord record;
  record.size = kShellExecuteInfoSize;
  record.mask = win::kSeeMaskNoCloseProcess;
  record.file = cmd.c_str();
  record.parameters = parameters.c_str();
  record.show = win::kSwHide;
  if (!system.ShellExecuteExA(&record)) return false;
  system.WaitForSingleObject(record.process, win::kInfinite);
  *exit_code = kUnknownExitCode;
  system.GetExitCodeProcess(record.process, exit_code);
  system.CloseHandle(record.process);
  script.Delete();
  return true;
}

}  // namespace

bool IsFilePresent(RescanSystem& system, const char* path) {
  const uint32_t attributes = system.GetFileAttributesA(path);
  return attributes != win::kInvalidFileAttributes &&
         (attributes & win::kFileAttributeDirectory) == 0;
}

bool RescanDisks(RescanSystem& system) {
  char system_directory[kRescanPathSize] = {};
  const uint32_t system_length = system.GetSystemDirectoryA(system_directory, kRescanPathSize);
  if (system_length == 0 || system_length >= kRescanPathSize) return false;
  // Where this process finds diskpart.exe and cmd.exe, and how cmd.exe names diskpart.
  std::string native_directory = system_directory;
  if (system.IsWow64Process()) {
    const size_t slash = native_directory.rfind('\\');
    if (slash == std::string::npos) return false;
    native_directory = native_directory.substr(0, slash + 1) + kRescanNativeSystemAlias;
  }
  const std::string diskpart_here = native_directory + "\\diskpart.exe";
  const std::string cmd = native_directory + "\\cmd.exe";
  const std::string diskpart = std::string(system_directory) + "\\diskpart.exe";
  if (!Fits(diskpart_here) || !Fits(cmd) || !Fits(diskpart)) return false;
  if (!IsFilePresent(system, diskpart_here.c_str())) return false;

  char temp_directory[kRescanPathSize] = {};
  const uint32_t temp_length = system.GetTempPathA(kRescanPathSize, temp_directory);
  if (temp_length == 0 || temp_length >= kRescanPathSize) return false;

  // GetTempFileNameA leaves the unique file on disk, empty. Without one there is no
  // rescan: a fixed name in a shared folder could be a file someone else put there.
  char unique_name[kRescanPathSize] = {};
  if (system.GetTempFileNameA(temp_directory, kRescanTempPrefix, 0, unique_name) == 0) {
    return false;
  }
  ScriptFile script(system, unique_name, true);
  if (!Fits(script.path())) return false;

  // cmd.exe drops the outer quotes and keeps the inner ones:
  // /c ""<diskpart>" /s "<script>" >nul"
  const std::string parameters = "/c \"\"" + diskpart + "\" /s \"" + script.path() + "\" >nul\"";
  if (!Fits(parameters)) return false;

  uint32_t exit_code = kUnknownExitCode;
  if (!RunOnce(system, script, cmd, parameters, &exit_code)) return false;
  if (exit_code != 0) return true;
  return RunOnce(system, script, cmd, parameters, &exit_code);
}

}  // namespace ktx
