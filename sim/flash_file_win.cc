#include <windows.h>

#include <string>

#include "hw/windows_files.h"
#include "sim/flash_file.h"

namespace ktx::sim {
namespace {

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
// reads the file sees it at once; the chip's reads of its cells are positioned reads.
class WrittenFlashFile : public FlashFile {
 public:
  explicit WrittenFlashFile(HANDLE file) : file_(file) {}

  bool Write(uint32_t offset, const uint8_t* data, uint32_t length) override {
    return Transfer(file_.get(), true, const_cast<uint8_t*>(data), length, offset);
  }
  // A read past the end of a file cut short moves no byte, which fails it.
  bool Read(uint32_t offset, uint8_t* data, uint32_t length) override {
    return Transfer(file_.get(), false, data, length, offset);
  }

 private:
  ScopedHandle file_;
};

}  // namespace

std::unique_ptr<FlashFile> FlashFile::Open(const std::string& path, std::vector<uint8_t>* contents,
                                           std::string* error) {
  const uint32_t size = static_cast<uint32_t>(contents->size());
  const std::wstring wide = WidenUtf8(path);
  if (wide.empty()) {
    *error = "cannot open flash file " + path + ": " + SystemErrorText(ERROR_INVALID_NAME);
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
      *error = "cannot create flash file " + path + ": " + SystemErrorText(GetLastError());
      return nullptr;
    }
  }
  if (opened == INVALID_HANDLE_VALUE) {
    *error = "cannot open flash file " + path + ": " + SystemErrorText(GetLastError());
    return nullptr;
  }
  ScopedHandle file(opened);
  // A name such as CON or a pipe opens as something other than a file on a disk.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *error = "flash file " + path + " is not a regular file";
    return nullptr;
  }
  if (created) {
    if (!Transfer(file.get(), true, contents->data(), size, 0)) {
      *error = "cannot write flash file " + path + ": " + SystemErrorText(GetLastError());
      return nullptr;
    }
  } else {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file.get(), &length)) {
      *error = "cannot read flash file " + path + ": " + SystemErrorText(GetLastError());
      return nullptr;
    }
    if (static_cast<uint64_t>(length.QuadPart) != size) {
      *error = FlashFileSizeError(path, static_cast<uint64_t>(length.QuadPart), size);
      return nullptr;
    }
    if (!Transfer(file.get(), false, contents->data(), size, 0)) {
      *error = "cannot read flash file " + path + ": " + SystemErrorText(GetLastError());
      return nullptr;
    }
  }
  return std::make_unique<WrittenFlashFile>(file.Release());
}

}  // namespace ktx::sim
