#include <windows.h>

#include "hw/windows_files.h"
#include "sim/host.h"

namespace ktx::sim {
namespace {

// Opened for appending data only: Windows then puts every write at the file's end as
// it is at that moment, so lines of several processes never overwrite each other.
class AppendedFile : public TraceFile {
 public:
  explicit AppendedFile(HANDLE file) : file_(file) {}

  void Append(const char* line, size_t length) override {
    DWORD written = 0;
    WriteFile(file_.get(), line, static_cast<DWORD>(length), &written, nullptr);
  }

 private:
  ScopedHandle file_;
};

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Open(const std::string& path, std::string* error) {
  const std::wstring wide = WidenUtf8(path);
  if (wide.empty()) {
    *error = "cannot open trace file " + path + ": " + SystemErrorText(ERROR_INVALID_NAME);
    return nullptr;
  }
  const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = "cannot open trace file " + path + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  return std::make_unique<AppendedFile>(file);
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

void CutPower() {
  // TerminateProcess runs no handler of the process (no unhandled-exception filter,
  // console handler, atexit function or DLL detach), as a cut does; 137 is the status
  // a shell shows for a process killed with SIGKILL.
  for (;;) TerminateProcess(GetCurrentProcess(), 137);
}

}  // namespace ktx::sim
