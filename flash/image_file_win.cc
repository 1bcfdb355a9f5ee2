/*
 * Reads a whole image file into memory on Windows, refusing first and reading only after. An
 * unconvertible name, a directory, a handle that is not on a disk, or a size above max_size or
 * above what size_t can hold each yield a status and a reason text before anything is allocated or
 * read, so a refusal leaves bytes empty. The read loop fetches in chunks of at most 1 GiB and
 * compares the total with the size taken before reading.
 */
#include <windows.h>

#include <new>
#include <string>

#include "flash/image_file.h"
#include "hw/windows_files.h"

namespace ktx {
namespace {

// Leaves bytes empty and size at its default; only the status and the reason are set.
ImageFile Failure(ImageFileStatus status, const std::string& reason) {
  ImageFile file;
  file.status = status;
  file.reason = reason;
  return file;
}

}  // namespace

ImageFile ReadImageFile(const std::string& path, uint64_t max_size) {
  const std::wstring wide = WidenUtf8(path);
  // An empty wide name, as from an empty path, is reported as an invalid name without touching the
  // file system.
  if (wide.empty())
    return Failure(ImageFileStatus::kCannotOpen, SystemErrorText(ERROR_INVALID_NAME));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Failure(ImageFileStatus::kCannotOpen, SystemErrorText(GetLastError()));
  }
  // Checked before CreateFileW so that the reason names the directory error instead of whatever
  // opening it would report.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Failure(ImageFileStatus::kCannotOpen, SystemErrorText(ERROR_DIRECTORY));
  }
  // Sharing only reading lets other readers in but not writers while the handle is open.
  const ScopedHandle file_handle(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file_handle.get() == INVALID_HANDLE_VALUE) {
    return Failure(ImageFileStatus::kCannotOpen, SystemErrorText(GetLastError()));
  }
  // A name such as CON or a pipe opens as something other than a file on a disk.
  if (GetFileType(file_handle.get()) != FILE_TYPE_DISK) {
    return Failure(ImageFileStatus::kCannotOpen, "not a regular file");
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file_handle.get(), &length)) {
    return Failure(ImageFileStatus::kCannotOpen, SystemErrorText(GetLastError()));
  }

  ImageFile file;
  file.size = static_cast<uint64_t>(length.QuadPart);
  // The second test matters where size_t is 32 bits: a 5 GiB file would otherwise be truncated by
  // the cast in resize below.
  if (file.size > max_size || file.size > static_cast<uint64_t>(SIZE_MAX)) {
    file.status = ImageFileStatus::kTooLarge;
    file.reason = "the file holds " + std::to_string(file.size) + " bytes";
    return file;
  }
  // An allocation failure comes back as kNoMemory instead of escaping as an exception; size stays
  // set.
  try {
    file.bytes.resize(static_cast<size_t>(file.size));
  } catch (const std::bad_alloc&) {
    file.status = ImageFileStatus::kNoMemory;
    file.reason = SystemErrorText(ERROR_NOT_ENOUGH_MEMORY);
    return file;
  }
  size_t done = 0;
  while (done < file.bytes.size()) {
    const size_t left = file.bytes.size() - done;
    // ReadFile takes a DWORD count, so each request is capped at 1u << 30; a 3.5 GiB file reads as
    // 1, 1, 1 and 0.5 GiB.
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(file_handle.get(), file.bytes.data() + done, chunk, &got, nullptr)) {
      const DWORD error = GetLastError();
      file.bytes.clear();
      file.status = ImageFileStatus::kReadFailed;
      file.reason = SystemErrorText(error);
      return file;
    }
    // A zero-byte read means the file ended early because it shrank after its size was taken; the
    // check below reports it.
    if (got == 0) break;
    done += got;
  }
  // Only a shrink is caught here; bytes added after the size was taken are simply not read.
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
