// Reading a whole image file named by a UTF-8 path, once. Platform parts in
// image_file_linux.cc (POSIX calls) and image_file_win.cc (the wide Windows calls, so
// that a path outside the ANSI code page opens on every Windows version).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktx {

enum class ImageFileStatus {
  kOk,
  kCannotOpen,  // missing, no permission, a folder, or not a regular file
  kTooLarge,    // longer than the caller's limit
  kNoMemory,    // the buffer could not be had
  kReadFailed,  // opened, but the bytes could not all be read
};

struct ImageFile {
  ImageFileStatus status = ImageFileStatus::kCannotOpen;
  std::vector<uint8_t> bytes;  // the whole file when status is kOk
  uint64_t size = 0;           // the file's length, once it was opened
  // The system's account of a failure ("Permission denied", "not a regular file");
  // empty on success.
  std::string reason;
};

// Reads the file at `path` whole. A FIFO, device or folder is refused before it is
// opened for reading (opening a FIFO would wait for a writer), and the open itself
// never blocks. A file longer than `max_size` is refused before any buffer is had.
ImageFile ReadImageFile(const std::string& path, uint64_t max_size);

}  // namespace ktx
