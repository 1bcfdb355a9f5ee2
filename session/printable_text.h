// Text that others could choose (a file name, a process's name), fit for a terminal:
// control characters, which could move the cursor, clear the screen or forge a line,
// are shown as \xHH instead of being sent.
#pragma once

#include <string>

namespace ktx {

// Every byte below 0x20 and 0x7F as \xHH (lower-case digits); the rest as it is.
std::string Printable(const std::string& text);

// The same for a line of output: a line break at its end stays a line break.
std::string PrintableLine(const std::string& line);

}  // namespace ktx
