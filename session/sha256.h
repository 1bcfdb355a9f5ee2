// SHA-256 of a byte string, for the record of what was flashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktx {

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace ktx
