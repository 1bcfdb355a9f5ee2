/*
 * Locates and reads the window's INI settings file. FindSettingsFile tries the user folder and
 * then each system folder in turn, testing every candidate through the injected exists callback.
 * ReadIniString pulls one value out of at most kMaxSettingsBytes of the chosen file, matching
 * section and key names without regard to case.
 */
#include "ui/qt/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ktx::qt {
namespace {

// A settings file is a few lines; anything past this is not read.
constexpr size_t kMaxSettingsBytes = 1 << 20;

std::string Trim(const std::string& text) {
  const char* const blanks = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  // Text made only of blanks gives npos above and comes back empty; otherwise both ends are cut,
  // so " a b\r" gives "a b".
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded; any other byte, including those of UTF-8 text, must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string InFolder(const std::string& folder) {
  std::string path = folder;
  // "/etc/xdg" and "/etc/xdg/" both give "/etc/xdg/ktx740upd/ktx740upd.ini".
  if (path.empty() || path.back() != '/') path += '/';
  return path + kSettingsFolder + "/" + kSettingsName;
}

}  // namespace

std::string FindSettingsFile(const std::function<const char*(const char*)>& getenv,
                             const std::function<bool(const std::string&)>& exists) {
  std::string user;
  if (const char* home = getenv("XDG_CONFIG_HOME"); IsAbsolute(home)) {
    user = InFolder(home);
  } else if (const char* homeDir = getenv("HOME"); IsAbsolute(homeDir)) {
    user = InFolder(std::string(homeDir) + "/.config");
  }
  if (!user.empty() && exists(user)) return user;

  const char* dirs = getenv("XDG_CONFIG_DIRS");
  // A variable that is set but empty counts as unset.
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg";
  size_t begin = 0;
  // The "<=" lets the segment after a trailing colon be taken; empty and relative segments, such
  // as the middle and last ones of "/a::b", fail IsAbsolute and are skipped.
  while (begin <= list.size()) {
    size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    const std::string folder = list.substr(begin, end - begin);
    if (IsAbsolute(folder.c_str()) && exists(InFolder(folder))) return InFolder(folder);
    begin = end + 1;
  }
  // This is empty when neither XDG_CONFIG_HOME nor HOME is an absolute path.
  return user;
}

std::string FindSettingsFile() {
  return FindSettingsFile([](const char* name) { return std::getenv(name); },
                          [](const std::string& path) {
                            struct stat info;
                            return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
                          });
}

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key) {
  // Only a regular file: a FIFO or device there must not hold up the start.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text(kMaxSettingsBytes, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  // gcount gives the bytes actually read, so a shorter file shrinks text to its own size and a
  // longer one is cut at kMaxSettingsBytes.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // a UTF-8 byte-order mark

  bool inSection = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trim also drops the '\r' of CRLF line ends.
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      // A header without ']' leaves every line up to the next header outside any section; a later
      // header with the same name opens the search again.
      inSection = close != std::string::npos && SameName(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || !SameName(Trim(line.substr(0, equals)), key)) continue;
    std::string value = Trim(line.substr(equals + 1));
    // Quotes are dropped only as a matching pair: 'x' in single quotes gives x, while a value
    // opening with a double quote and closing with a single one keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

}  // namespace ktx::qt
