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

// The system's text for an error code, without its line break.
std::string ErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), &text[0], size, nullptr,
                          nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

// Keeps the system's text for the last error, when the caller asked for it, and
// passes `result` on.
ReplaceResult Failed(ReplaceResult result, std::string* reason) {
  const DWORD error = GetLastError();
  if (reason != nullptr) *reason = ErrorText(error);
  return result;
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

ReplaceResult ReplaceFileContents(const std::string& requested, const uint8_t* data, size_t size,
                                  std::string* reason, const std::function<void()>& waiting) {
  (void)waiting;  // every write here goes to a file on a disk
  const std::wstring target = Widen(requested);
  if (target.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return Failed(ReplaceResult::kCannotCreate, reason);
  }
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Only probing: a read-only file, a folder or a file locked by another program
    // refuses this, and the file stays as it is.
    FileHandle probe(CreateFileW(target.c_str(), GENERIC_WRITE,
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
  FileHandle file(created);
  TemporaryName temp(temp_path);

  if (!WriteAll(file.get(), data, size) || !FlushFileBuffers(file.get()) || !file.Close() ||
      !MoveFileExW(temp.path().c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Failed(ReplaceResult::kWriteFailed, reason);
  }
  temp.Keep();
  return ReplaceResult::kOk;
}

}  // namespace ktx
