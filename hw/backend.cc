#include "hw/backend.h"

namespace ktx {

uint32_t Backend::Load32(uintptr_t address) {
  return *reinterpret_cast<volatile const uint32_t*>(address);
}

void Backend::Store32(uintptr_t address, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(address) = value;
}

}  // namespace ktx
