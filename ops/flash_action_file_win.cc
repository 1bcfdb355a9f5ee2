#include <windows.h>

#include <string>

#include "hw/windows_files.h"
#include "ops/flash_action_file.h"

namespace ktx {
namespace {

// Keeps the system's text for the last error, when the caller asked for it, and
// passes `result` on.
ReplaceResult Failed(ReplaceResult result, std::string* reason) {
  const DWORD error = GetLastError();
  if (reason != nullptr) *reason = SystemErrorText(error);
  return result;
}

// Removes the temporary file unless it has been renamed over the target.
class TemporaryName {
 public:
  explicit TemporaryName(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  const std::wstring& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

bool WriteAll(HANDLE file, const uint8_t* data, size_t size) {
  constexpr size_t kChunk = 1u << 30;
  while (size > 0) {
    const DWORD want = static_cast<DWORD>(size < kChunk ? size : kChunk);
    DWORD written = 0;
    if (!WriteFile(file, data, want, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

ReplaceResult Refused(const char* why, std::string* reason) {
  if (reason != nullptr) *reason = why;
  return ReplaceResult::kCannotCreate;
}

// True when `handle` (a standard handle, perhaps none) is open on the disk file
// `named` is the identity of.
bool IsOpenOn(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& named) {
  BY_HANDLE_FILE_INFORMATION open_file;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &open_file) &&
         open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == named.nFileIndexHigh &&
         open_file.nFileIndexLow == named.nFileIndexLow;
}

// Why the file or device open on `handle` cannot take a backup; null when it can. A
// console, pipe or device has no folder to hold a temporary file and could not be
// renamed over; a console would show the bytes. The file a standard handle is
// redirected to is held open by the shell, which would go on writing to the file
// that the rename put aside.
const char* RefusalOf(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return kBackupRefusedNotOnDisk;
  BY_HANDLE_FILE_INFORMATION named;
  if (!GetFileInformationByHandle(handle, &named)) return nullptr;
  if (IsOpenOn(GetStdHandle(STD_OUTPUT_HANDLE), named)) return kBackupRefusedStandardOutput;
  if (IsOpenOn(GetStdHandle(STD_ERROR_HANDLE), named)) return kBackupRefusedStandardError;
  return nullptr;
}

}  // namespace

std::string BackupTargetRefusal(const std::string& target) {
  const std::wstring wide = WidenUtf8(target);
  if (wide.empty()) return "";
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Opened to be looked at only: no access at all, which no other program's sharing
  // refuses; a console opens only with one (CON picks its input or output by it).
  HANDLE opened = CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    opened = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // A new file, or one whose write will say what is wrong with it.
  if (opened == INVALID_HANDLE_VALUE) return "";
  ScopedHandle handle(opened);
  const char* refusal = RefusalOf(handle.get());
  return refusal != nullptr ? refusal : "";
}

ReplaceResult ReplaceFileContents(const std::string& requested, const uint8_t* data, size_t size,
                                  std::string* reason, const std::function<void()>& waiting) {
  (void)waiting;  // every write here goes to a file on a disk
  const std::wstring target = WidenUtf8(requested);
  if (target.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return Failed(ReplaceResult::kCannotCreate, reason);
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Only probing: a read-only file, a folder or a file locked by another program
    // refuses this, and the file stays as it is.
    ScopedHandle probe(CreateFileW(target.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) return Failed(ReplaceResult::kCannotCreate, reason);
    if (const char* refusal = RefusalOf(probe.get())) return Refused(refusal, reason);
  }

  const size_t slash = target.find_last_of(L"\\/");
  const std::wstring directory = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
  static unsigned counter = 0;
  HANDLE created = INVALID_HANDLE_VALUE;
  std::wstring temp_path;
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp_path = directory + base.substr(0, 200) + L".ktx740-" +
                std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
                L".tmp";
    created = CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (created == INVALID_HANDLE_VALUE) return Failed(ReplaceResult::kCannotCreate, reason);
  // The name goes after the handle is closed: a file open without delete sharing
  // cannot be deleted.
  TemporaryName temp(temp_path);
  ScopedHandle file(created);
  // A device name with any extension ("CON.bin", on Windows before 11) opens the
  // device, not a file.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    temp.Keep();
    return Refused(kBackupRefusedNotOnDisk, reason);
  }

  if (!WriteAll(file.get(), data, size) || !FlushFileBuffers(file.get()) ||
      !CloseHandle(file.Release()) ||
      !MoveFileExW(temp.path().c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Failed(ReplaceResult::kWriteFailed, reason);
  }
  temp.Keep();
  return ReplaceResult::kOk;
}

}  // namespace ktx
