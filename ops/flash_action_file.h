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
//
// Linux: a target that is the process's standard output, by any name (/dev/stdout,
// /proc/self/fd/1, the file the output is redirected to), is written through that
// descriptor: a file is written at its offset (appended to under >>), never truncated
// or replaced, and the output's other writes stay in it.
// A target BackupTargetRefusal refuses, and any terminal, fails with kCannotCreate
// and that reason; so does, on Windows, anything but a file on a disk.
constexpr int kReplaceWaitSliceMs = 100;
ReplaceResult ReplaceFileContents(const std::string& target, const uint8_t* data, size_t size,
                                  std::string* reason = nullptr,
                                  const std::function<void()>& waiting = nullptr);

// Why `target` cannot take a backup, asked before anything is read; empty when it can
// as far as can be told without opening it. Linux: the process's standard error by
// any name (the program's messages go there), or its standard output or error when
// that is a terminal (raw flash bytes would reach the screen as control sequences).
// Windows: anything but a file on a disk (a console by any name: CON, \\.\CON,
// CONOUT$; a pipe; a device), and the file the standard output or error is
// redirected to, which the shell holds open and the rename could only replace.
std::string BackupTargetRefusal(const std::string& target);
inline constexpr char kBackupRefusedTerminal[] =
    "it is a terminal, which binary data is not written to";
inline constexpr char kBackupRefusedStandardError[] =
    "it is the standard error, where the program's messages go";
inline constexpr char kBackupRefusedStandardOutput[] =
    "it is the standard output, where the program's messages go";
inline constexpr char kBackupRefusedNotOnDisk[] = "it is not a file on a disk";

}  // namespace ktx
