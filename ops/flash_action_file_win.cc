#include <windows.h>

#include <string>

#include "ops/flash_action_file.h"

namespace ktx {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], count);
  return wide;
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool Close() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_;
};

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

ReplaceResult ReplaceFileContents(const std::string& requested, const uint8_t* data, size_t size) {
  const std::wstring target = Widen(requested);
  if (target.empty()) return ReplaceResult::kCannotCreate;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Only probing: a read-only file, a folder or a file locked by another program
    // refuses this, and the file stays as it is.
    FileHandle probe(CreateFileW(target.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid()) return ReplaceResult::kCannotCreate;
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
  if (created == INVALID_HANDLE_VALUE) return ReplaceResult::kCannotCreate;
  FileHandle file(created);
  TemporaryName temp(temp_path);

  if (!WriteAll(file.get(), data, size)) return ReplaceResult::kWriteFailed;
  if (!FlushFileBuffers(file.get())) return ReplaceResult::kWriteFailed;
  if (!file.Close()) return ReplaceResult::kWriteFailed;
  if (!MoveFileExW(temp.path().c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ReplaceResult::kWriteFailed;
  }
  temp.Keep();
  return ReplaceResult::kOk;
}

}  // namespace ktx
