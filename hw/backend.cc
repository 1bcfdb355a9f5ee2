#include "hw/backend.h"

namespace ktx {
namespace {

// The memory view reads words at any address, aligned or not; through this type the
// compiler still emits one 32-bit load or store (x86 allows it), without the
// undefined behaviour of a misaligned uint32_t access.
typedef uint32_t UnalignedWord __attribute__((aligned(1), may_alias));

}  // namespace

uint32_t Backend::Load32(uintptr_t address) {
  return *reinterpret_cast<volatile const UnalignedWord*>(address);
}

void Backend::Store32(uintptr_t address, uint32_t value) {
  *reinterpret_cast<volatile UnalignedWord*>(address) = value;
}

}  // namespace ktx
