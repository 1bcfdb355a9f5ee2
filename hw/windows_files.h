// What the *_win.cc files need around the wide Windows file calls: a UTF-8 path as
// UTF-16, the system's text of an error code, and a handle closed when it goes out
// of scope.
#pragma once

#include <windows.h>

#include <string>

namespace ktx {

// Empty when `text` is empty or cannot be converted.
std::wstring WidenUtf8(const std::string& text);

// The system's message for `error` in UTF-8, without its line break and final full
// stop; "error N" when the system has none.
std::string SystemErrorText(DWORD error);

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
