// Standard output and error of ktx740upd.exe. To a console the UTF-8 text goes as
// UTF-16 (WriteConsoleW), whatever the console's code page; anywhere else (a file, a
// pipe) as UTF-8 with CR LF line ends, as a Windows program's text output has them.
#include <windows.h>

#include <iostream>
#include <string>

#include "cli/output_stream.h"
#include "hw/windows_files.h"

namespace ktx::cli {
namespace {

// Erases the rest of the line; the progress line redraws with it.
constexpr char kEraseLine[] = "\x1b[K";
constexpr size_t kEraseLineSize = sizeof kEraseLine - 1;

HANDLE StandardHandle(int fd) {
  return GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The length of the longest start of `text` that holds only whole UTF-8 sequences:
// a sequence cut by the end of the buffer waits for the rest.
size_t WholeUtf8(const std::string& text) {
  const size_t size = text.size();
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

bool WriteConsoleText(HANDLE console, const std::string& utf8) {
  const std::wstring wide = WidenUtf8(utf8);
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                       &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// What the erase sequence does, on a console that does not take such sequences
// (before Windows 10): blanks from the cursor to the end of its line.
bool EraseToLineEnd(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return false;
  const DWORD count = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
  DWORD done = 0;
  return FillConsoleOutputCharacterW(console, L' ', count, info.dwCursorPosition, &done) != FALSE;
}

bool WriteConsoleOut(HANDLE console, DWORD mode, const std::string& text) {
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return WriteConsoleText(console, text);
  size_t begin = 0;
  for (size_t at; (at = text.find(kEraseLine, begin)) != std::string::npos;) {
    if (!WriteConsoleText(console, text.substr(begin, at - begin)) || !EraseToLineEnd(console)) {
      return false;
    }
    begin = at + kEraseLineSize;
  }
  return WriteConsoleText(console, text.substr(begin));
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

void FdOutput::WriteOut(const char* data, size_t size) {
  const HANDLE handle = StandardHandle(fd_);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    error_ = ERROR_INVALID_HANDLE;
    return;
  }
  DWORD mode = 0;
  bool ok = true;
  if (GetConsoleMode(handle, &mode)) {
    std::string text = pending_ + std::string(data, size);
    const size_t whole = WholeUtf8(text);
    pending_ = text.substr(whole);
    text.resize(whole);
    ok = WriteConsoleOut(handle, mode, text);
  } else {
    std::string text;
    text.reserve(size + size / 16);
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\n') text += '\r';
      text += data[i];
    }
    ok = WriteAll(handle, text);
  }
  if (!ok) error_ = static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
}

std::string FdOutput::ErrorText() const { return SystemErrorText(static_cast<DWORD>(error_)); }

StandardStreams::StandardStreams()
    : saved_out_(std::cout.rdbuf(&out_)), saved_err_(std::cerr.rdbuf(&err_)) {
  // A console takes the progress line's erase sequence where it can (Windows 10 and
  // later); its mode is given back at the end. 0 stands for "not a console".
  for (int k = 0; k < 2; ++k) {
    const HANDLE handle = StandardHandle(k + 1);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) continue;
    saved_[k] = mode + 1;
    SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

StandardStreams::~StandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(saved_out_);
  std::cerr.rdbuf(saved_err_);
  for (int k = 0; k < 2; ++k) {
    if (saved_[k] != 0) SetConsoleMode(StandardHandle(k + 1), static_cast<DWORD>(saved_[k] - 1));
  }
}

bool IsStandardOutput(const std::string&) { return false; }

bool OperatorAtTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(StandardHandle(0), &mode) != FALSE &&
         GetConsoleMode(StandardHandle(1), &mode) != FALSE;
}

bool IsTerminal(const std::ostream& stream) {
  DWORD mode = 0;
  if (&stream == &std::cout) return GetConsoleMode(StandardHandle(1), &mode) != FALSE;
  if (&stream == &std::cerr) return GetConsoleMode(StandardHandle(2), &mode) != FALSE;
  return false;
}

}  // namespace ktx::cli
