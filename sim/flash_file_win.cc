#include <windows.h>

#include <string>

#include "sim/flash_file.h"

namespace ktx::sim {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      &wide[0], count);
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
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// Reads or writes data[0..size) at `offset` with positioned calls.
bool Transfer(HANDLE file, bool write, uint8_t* data, uint32_t size, uint32_t offset) {
  for (uint32_t done = 0; done < size;) {
    OVERLAPPED at{};
    at.Offset = offset + done;
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(file, data + done, size - done, &moved, &at)
                          : ReadFile(file, data + done, size - done, &moved, &at);
    if (!ok || moved == 0) return false;
    done += moved;
  }
  return true;
}

// Every change goes to the file with one positioned write, so another process that
// reads the file sees it at once.
class WrittenFlashFile : public FlashFile {
 public:
  explicit WrittenFlashFile(HANDLE file) : file_(file) {}

  bool Write(uint32_t offset, const uint8_t* data, uint32_t length) override {
    return Transfer(file_.get(), true, const_cast<uint8_t*>(data), length, offset);
  }

 private:
  Handle file_;
};

}  // namespace

std::unique_ptr<FlashFile> FlashFile::Open(const std::string& path, std::vector<uint8_t>* contents,
                                           std::string* error) {
  const uint32_t size = static_cast<uint32_t>(contents->size());
  const std::wstring wide = Widen(path);
  if (wide.empty()) {
    *error = "cannot open flash file " + path + ": " + ErrorText(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Shared for reading, writing and deleting: another process may open (and lock)
  // the file while the chip holds it.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  auto open_existing = [&] {
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE opened = open_existing();
  bool created = false;
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    // CREATE_NEW: a file that another process made meanwhile is not overwritten.
    opened = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
      created = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
      opened = open_existing();
    } else {
      *error = "cannot create flash file " + path + ": " + ErrorText(GetLastError());
      return nullptr;
    }
  }
  if (opened == INVALID_HANDLE_VALUE) {
    *error = "cannot open flash file " + path + ": " + ErrorText(GetLastError());
    return nullptr;
  }
  Handle file(opened);
  // A name such as CON or a pipe opens as something other than a file on a disk.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *error = "flash file " + path + " is not a regular file";
    return nullptr;
  }
  if (created) {
    if (!Transfer(file.get(), true, contents->data(), size, 0)) {
      *error = "cannot write flash file " + path + ": " + ErrorText(GetLastError());
      return nullptr;
    }
  } else {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file.get(), &length)) {
      *error = "cannot read flash file " + path + ": " + ErrorText(GetLastError());
      return nullptr;
    }
    if (static_cast<uint64_t>(length.QuadPart) != size) {
      *error = FlashFileSizeError(path, static_cast<uint64_t>(length.QuadPart), size);
      return nullptr;
    }
    if (!Transfer(file.get(), false, contents->data(), size, 0)) {
      *error = "cannot read flash file " + path + ": " + ErrorText(GetLastError());
      return nullptr;
    }
  }
  return std::make_unique<WrittenFlashFile>(file.Release());
}

}  // namespace ktx::sim
