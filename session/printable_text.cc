/*
 * Turns each control byte into a visible \xHH escape for terminal output; bytes from 0x80 up pass
 * unchanged, so UTF-8 stays whole.
 */
#include "session/printable_text.h"

#include <cstdio>

namespace ktx {

std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string PrintableLine(const std::string& line) {
  // Only the last line feed survives as a break, and a carriage return before it is still escaped.
  const bool ends = !line.empty() && line.back() == '\n';
  return ends ? Printable(line.substr(0, line.size() - 1)) + '\n' : Printable(line);
}

}  // namespace ktx
