/*
 * Converts between UTF-8 and UTF-16 with the Win32 code page calls, each in two passes: one to
 * measure the result, one to fill a string of that size.
 */
#include "ui/win32/wide_text.h"

#include <windows.h>

namespace ktx::win32 {

std::wstring Widen(const std::string& text) {
  // An empty input returns at once, as a length of zero would make the conversion call fail.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // A failed measurement gives an empty string rather than an error.
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], count);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int count =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string narrow(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &narrow[0], count, nullptr, nullptr);
  return narrow;
}

}  // namespace ktx::win32
