/*
 * Converts between packed PCI locations and their "BB:DD.F" text. Formatting is a single snprintf.
 * Parsing advances one shared position through two small helpers, and the result is written only
 * after the whole text has been accepted.
 */
#include "hw/pci.h"

#include <cstdio>

#include "hw/hex_digit.h"

namespace ktx {
namespace {

// 1 to `max_digits` hexadecimal digits at *pos, at most `limit`.
bool ReadHexField(const std::string& text, size_t* pos, size_t max_digits, unsigned limit,
                  unsigned* value) {
  // Digits are taken greedily up to max_digits and stop at the first non-hex character, so too
  // many digits are caught by the next separator check. With max_digits 2, "000" reads "00", and
  // the following check then finds "0".
  size_t digits = 0;
  unsigned result = 0;
  while (*pos < text.size() && digits < max_digits && HexDigit(text[*pos]) >= 0) {
    result = result * 16 + static_cast<unsigned>(HexDigit(text[*pos]));
    ++*pos;
    ++digits;
  }
  if (digits == 0 || result > limit) return false;
  *value = result;
  return true;
}

// The separator `c` at *pos, stepped over.
bool ReadSeparator(const std::string& text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::string LocationText(uint16_t location) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", LocationBus(location), LocationDevice(location),
                LocationFunction(location));
  return text;
}

bool ParseLocation(const std::string& text, uint16_t* location) {
  // sizeof counts the terminating null, so prefix is 5.
  const size_t prefix = sizeof kPciDomainPrefix - 1;
  size_t pos = text.compare(0, prefix, kPciDomainPrefix) == 0 ? prefix : 0;
  unsigned bus = 0, device = 0, function = 0;
  // The final pos check rejects any trailing text. "0001:02:00.0" fails because the prefix does
  // not match, the bus field reads "00", and the ':' expected next is missing.
  if (!ReadHexField(text, &pos, 2, 0xFF, &bus) || !ReadSeparator(text, &pos, ':') ||
      !ReadHexField(text, &pos, 2, 0x1F, &device) || !ReadSeparator(text, &pos, '.') ||
      !ReadHexField(text, &pos, 1, 7, &function) || pos != text.size()) {
    return false;
  }
  *location = PackLocation(bus, device, function);
  return true;
}

}  // namespace ktx
