/*
 * Default 32-bit accesses touch the mapped memory directly; both kept-mapping defaults always
 * decline, so callers map instead.
 */
#include "hw/backend.h"

namespace ktx {

uint32_t Backend::Load32(uintptr_t address) { return LoadWord(address); }

void Backend::Store32(uintptr_t address, uint32_t value) { StoreWord(address, value); }

bool Backend::LoadKept32(uint32_t, uint32_t*) { return false; }

bool Backend::StoreKept32(uint32_t, uint32_t) { return false; }

}  // namespace ktx
