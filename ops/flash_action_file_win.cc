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

}  // namespace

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
  ScopedHandle file(created);
  TemporaryName temp(temp_path);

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
