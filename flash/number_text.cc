/*
 * Converts the text of number boxes to numbers. Trim strips bytes at or below the blank from both
 * ends. TryStrToInt parses strictly into an int32 and reports failure, and StrToInt throws
 * ConvertError in its place. LenientHex reads base 16 as far as digits go and clamps out-of-range
 * values. FilterValue takes the strict path after a lower-case "0x" and LenientHex otherwise. Each
 * parser builds its magnitude in 64 bits and checks the limit after every digit, so no
 * intermediate value can overflow.
 */
#include "flash/number_text.h"

#include <cstdint>

#include "hw/hex_digit.h"

namespace ktx {
namespace {

// The framework's Trim: everything at or below the blank counts as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// What strtol skips before the number.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// text_ keeps the offending text as given, apart from the message, so callers can get it back.
ConvertError::ConvertError(const std::string& text)
    : std::runtime_error("'" + text + "' is not a valid integer value"), text_(text) {}

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  // An all-blank text moves begin up to end and gives an empty result; bytes above 0x7F compare
  // above the blank as unsigned, so they are kept.
  return text.substr(begin, end - begin);
}

bool TryStrToInt(const std::string& text, int32_t* value) {
  // Only the space character is skipped at the start, not a tab, and nothing may trail: a trailing
  // blank fails as a non-digit.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  // "$" is tried first; "0x" needs both characters, so "0x" alone leaves i at n and fails below.
  if (i < n && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == n) return false;  // no digits

  // Hexadecimal covers the whole 32-bit pattern ("$FFFFFFFF" is -1); decimal is
  // limited to the signed range.
  const uint64_t limit = hex ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
  uint64_t magnitude = 0;
  for (; i < n; ++i) {
    const int digit =
        hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return false;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checking after every digit keeps magnitude at most limit * 16 + 15, far inside 64 bits;
    // leading zeros leave it 0, so "0x000000001" passes.
    if (magnitude > limit) return false;
  }
  uint32_t bits = static_cast<uint32_t>(magnitude);
  // Negation in unsigned arithmetic: "-2147483648" gives magnitude 0x80000000, and 0 - 0x80000000
  // is 0x80000000, which is INT32_MIN; "$FFFFFFFF" keeps 0xFFFFFFFF, which is -1.
  if (negative) bits = 0u - bits;
  *value = static_cast<int32_t>(bits);
  return true;
}

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (!TryStrToInt(text, &value)) throw ConvertError(text);
  return value;
}

uint32_t LenientHex(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // "0x" counts as a prefix only when a digit follows; "0xg" reads as the 0 alone.
  if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexDigit(text[i + 2]) >= 0) {
    i += 2;
  }
  // Unlike the strict parser, hexadecimal here is limited to the signed range.
  const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  uint64_t magnitude = 0;
  for (; i < n && HexDigit(text[i]) >= 0; ++i) {
    magnitude = magnitude * 16 + static_cast<uint64_t>(HexDigit(text[i]));
    // Saturating at limit + 1 bounds magnitude however many digits follow: "FFFFFFFFFFFF" stays at
    // 0x80000000 and then clamps to 0x7FFFFFFF.
    if (magnitude > limit) magnitude = limit + 1;  // saturated: keeps reading digits
  }
  if (magnitude > limit) return negative ? 0x80000000u : 0x7FFFFFFFu;
  // "-1" gives 0xFFFFFFFF; a text with no digits leaves magnitude 0 and gives 0.
  return negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
}

uint32_t FilterValue(const std::string& text) {
  const std::string trimmed = Trim(text);
  // compare is case-sensitive, so "0X1234" goes to LenientHex, as does any text shorter than two
  // characters.
  if (trimmed.compare(0, 2, "0x") != 0) return LenientHex(trimmed);
  const size_t digits = trimmed.size() - 2;
  // "0x" alone has 0 digits and fails; nine digits fail too. Eight digits fill exactly 32 bits, so
  // the shifts below lose nothing.
  if (digits < 1 || digits > 8) throw ConvertError(trimmed);
  uint32_t value = 0;
  for (size_t i = 2; i < trimmed.size(); ++i) {
    const int digit = HexDigit(trimmed[i]);
    // Any non-digit after the prefix fails, "0x 12" included; the error carries the trimmed text.
    if (digit < 0) throw ConvertError(trimmed);
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

}  // namespace ktx
