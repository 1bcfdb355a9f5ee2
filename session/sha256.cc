/*
 * Spells a 32-byte SHA-256 digest as 64 lower-case hex digits, high nibble first, for both
 * platforms' Sha256Hex.
 */
#include "session/sha256.h"

namespace ktx {

std::string Sha256HexOfDigest(const uint8_t* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (int i = 0; i < 32; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace ktx
