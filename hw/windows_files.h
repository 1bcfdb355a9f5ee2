// What the *_win.cc files need around the wide Windows file calls: a UTF-8 path as
// UTF-16 and back, the system's text of an error code, and a handle closed when it goes out
// of scope.
#pragma once

#include <windows.h>

#include <string>

namespace ktx {

// Empty when `text` is empty or cannot be converted.
std::wstring WidenUtf8(const std::string& text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string NarrowUtf8(const std::wstring& text);

// The system's message for `error` in UTF-8, without its line break and final full
// stop; "error N" when the system has none.
std::string SystemErrorText(DWORD error);

// Has Windows look for the DLLs a program loads at run time in System32 alone, never in
// the program's folder or the current one, where anyone who may write there could put
// a DLL of the same name (SetDefaultDllDirectories). Where that call is missing
// (Windows 7 without its update), the current folder at least is taken out of the
// search. Called first thing by both programs.
void RestrictDllSearch();

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Hands the handle over; this one then holds none.
  HANDLE Release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

}  // namespace ktx
