// Writing the backup file so that it is replaced whole or not at all. Platform
// parts in flash_action_file_linux.cc / flash_action_file_win.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ktx {

enum class ReplaceResult {
  kOk,
  kCannotCreate,  // the target cannot be opened for writing, nor a file made beside it
  kWriteFailed,   // writing, flushing or renaming failed; the target is as it was
};

// Writes data[0..size) to a new temporary file in the folder of `target` (UTF-8),
// flushes it to the disk and renames it over `target`. On failure the temporary
// file is removed, an existing target keeps its contents and `reason`, when given,
// receives the system's account ("Permission denied").
//
// A device or FIFO named as the target is written in place, and never waited for
// where nothing may ever come: it is opened without blocking (a FIFO nobody reads
// is refused at once), and while a reader lets its pipe fill up the write waits in
// slices of kReplaceWaitSliceMs, calling `waiting` after each. The window handles
// its messages there; a caller may throw from it to give up.
constexpr int kReplaceWaitSliceMs = 100;
ReplaceResult ReplaceFileContents(const std::string& target, const uint8_t* data, size_t size,
                                  std::string* reason = nullptr,
                                  const std::function<void()>& waiting = nullptr);

}  // namespace ktx
