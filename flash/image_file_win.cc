#include <windows.h>

#include <new>
#include <string>

#include "flash/image_file.h"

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

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

ImageFile Failure(ImageFileStatus status, const std::string& reason) {
  ImageFile file;
  file.status = status;
  file.reason = reason;
  return file;
}

}  // namespace

ImageFile ReadImageFile(const std::string& path, uint64_t max_size) {
  const std::wstring wide = Widen(path);
  if (wide.empty()) return Failure(ImageFileStatus::kCannotOpen, ErrorText(ERROR_INVALID_NAME));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Failure(ImageFileStatus::kCannotOpen, ErrorText(GetLastError()));
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Failure(ImageFileStatus::kCannotOpen, ErrorText(ERROR_DIRECTORY));
  }
  const Handle file_handle(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file_handle.get() == INVALID_HANDLE_VALUE) {
    return Failure(ImageFileStatus::kCannotOpen, ErrorText(GetLastError()));
  }
  // A name such as CON or a pipe opens as something other than a file on a disk.
  if (GetFileType(file_handle.get()) != FILE_TYPE_DISK) {
    return Failure(ImageFileStatus::kCannotOpen, "not a regular file");
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file_handle.get(), &length)) {
    return Failure(ImageFileStatus::kCannotOpen, ErrorText(GetLastError()));
  }

  ImageFile file;
  file.size = static_cast<uint64_t>(length.QuadPart);
  if (file.size > max_size || file.size > static_cast<uint64_t>(SIZE_MAX)) {
    file.status = ImageFileStatus::kTooLarge;
    file.reason = "the file holds " + std::to_string(file.size) + " bytes";
    return file;
  }
  try {
    file.bytes.resize(static_cast<size_t>(file.size));
  } catch (const std::bad_alloc&) {
    file.status = ImageFileStatus::kNoMemory;
    file.reason = ErrorText(ERROR_NOT_ENOUGH_MEMORY);
    return file;
  }
  size_t done = 0;
  while (done < file.bytes.size()) {
    const size_t left = file.bytes.size() - done;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(file_handle.get(), file.bytes.data() + done, chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      file.bytes.clear();
      file.status = ImageFileStatus::kReadFailed;
      file.reason = ErrorText(error);
      return file;
    }
    if (got == 0) break;
    done += got;
  }
  if (done != file.bytes.size()) {
    file.bytes.clear();
    file.status = ImageFileStatus::kReadFailed;
    file.reason = "the file changed while it was read";
    return file;
  }
  file.status = ImageFileStatus::kOk;
  return file;
}

}  // namespace ktx
