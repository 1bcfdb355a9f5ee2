// The window's settings file on Linux: the same section and key as the Windows
// program's file, kept where the desktop keeps configuration.
#pragma once

#include <functional>
#include <string>

namespace ktx::qt {

// Folder and name under each configuration folder: "ktx740upd/ktx740upd.ini".
constexpr char kSettingsFolder[] = "ktx740upd";
constexpr char kSettingsName[] = "ktx740upd.ini";

// The settings file: ktx740upd/ktx740upd.ini in $XDG_CONFIG_HOME (~/.config when that
// is unset or not an absolute path), else in the first folder of $XDG_CONFIG_DIRS
// (/etc/xdg when unset) that has one. When none exists, the user's file: reading it
// then finds nothing. `getenv` and `exists` are the system's, replaced in tests.
std::string FindSettingsFile(const std::function<const char*(const char*)>& getenv,
                             const std::function<bool(const std::string&)>& exists);
std::string FindSettingsFile();

// The text of `key` in `section` of the INI file at `path`, as the Windows INI reader
// gives it: section and key names in any case, blanks around the name and the value
// dropped, one pair of quotes around the value dropped, the first match wins; empty
// when the file (a regular file), the section or the key is absent.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key);

}  // namespace ktx::qt
