// Writing the backup file so that it is replaced whole or not at all. Platform
// parts in flash_action_file_linux.cc / flash_action_file_win.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktx {

enum class ReplaceResult {
  kOk,
  kCannotCreate,  // the target cannot be opened for writing, nor a file made beside it
  kWriteFailed,   // writing, flushing or renaming failed; the target is as it was
};

// Writes data[0..size) to a new temporary file in the folder of `target` (UTF-8),
// flushes it to the disk and renames it over `target`. On failure the temporary
// file is removed and an existing target keeps its contents.
ReplaceResult ReplaceFileContents(const std::string& target, const uint8_t* data, size_t size);

}  // namespace ktx
