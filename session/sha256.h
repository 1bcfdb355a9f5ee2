// SHA-256 of a byte string, for the record of what was flashed. Computed by the
// system's library: nettle on Linux, CNG (bcrypt.dll) on Windows, each loaded at the
// first hash rather than at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktx {

// 64 lower-case hexadecimal digits; empty when the library cannot be loaded or
// refuses (the record then goes without the hash).
std::string Sha256Hex(const uint8_t* data, size_t size);

// The digest's 32 bytes as Sha256Hex gives them.
std::string Sha256HexOfDigest(const uint8_t* digest);

}  // namespace ktx
