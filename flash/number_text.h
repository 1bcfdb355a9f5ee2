// The two text-to-number conversions of the window's number boxes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ktx {

// The framework's conversion error; its text is what the error box shows:
// "'%s' is not a valid integer value".
class ConvertError : public std::runtime_error {
 public:
  explicit ConvertError(const std::string& text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Leading and trailing blanks and control characters removed.
std::string Trim(const std::string& text);

// Strict whole number: optional leading blanks, optional sign, then decimal digits,
// or hexadecimal after "$" or "0x"; nothing may follow. Throws ConvertError.
int32_t StrToInt(const std::string& text);
bool TryStrToInt(const std::string& text, int32_t* value);

// Lenient base 16 (strtol-like): leading white space, optional sign and optional
// "0x"/"0X", stops at the first non-digit, no digits gives 0, out of range clamps to
// 0x7FFFFFFF (0x80000000 for a negative text).
uint32_t LenientHex(const std::string& text);

// A discovery filter box's text: trimmed, then after a lower-case "0x" strictly 1 to
// 8 hexadecimal digits (ConvertError carrying the trimmed text otherwise), any other
// text through LenientHex. All 32 bits; the vendor filter keeps the low 16.
uint32_t FilterValue(const std::string& text);

}  // namespace ktx
