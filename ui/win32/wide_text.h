// Texts are UTF-8 everywhere above the window; the Win32 calls take UTF-16.
#pragma once

#include <string>

namespace ktx::win32 {

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace ktx::win32
