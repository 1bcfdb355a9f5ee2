// The hardware backend: the four primitives every access operation rests on.
#pragma once

#include <cstdint>

namespace ktx {

// The record a mapping hands back for its unmap. Its layout is the WinIo driver's
// map request (five little-endian 64-bit fields, 40 bytes); other backends keep
// their own bookkeeping in the two driver fields.
struct PhysMapRecord {
  uint64_t length = 0;    // bytes to map; the access operations always ask for 4
  uint64_t physical = 0;  // physical address; the high 32 bits are 0
  uint64_t driver1 = 0;   // the backend's own
  uint64_t mapped = 0;    // address of the mapping in this process; 0 means none
  uint64_t driver2 = 0;   // the backend's own
};
static_assert(sizeof(PhysMapRecord) == 40, "PhysMapRecord is the driver's 40-byte record");

class Backend {
 public:
  virtual ~Backend() = default;

  // False before the backend has been opened and after it has been closed; every
  // primitive then fails at once.
  virtual bool IsOpen() const = 0;

  // One port access of `width` (1, 2 or 4) bytes. After a read only the low `width`
  // bytes of *value are defined.
  virtual bool PortRead(uint16_t port, uint32_t* value, uint8_t width) = 0;
  virtual bool PortWrite(uint16_t port, uint32_t value, uint8_t width) = 0;

  // The caller fills `length` and `physical`; the result is the address of the
  // mapping in this process, 0 on failure. The record is kept for the unmap.
  virtual uintptr_t MapPhysical(PhysMapRecord* record) = 0;
  virtual bool UnmapPhysical(PhysMapRecord* record) = 0;

  // One 32-bit load or store through a live mapping. Real backends touch the
  // memory; the emulated machine decodes the access as its device would.
  virtual uint32_t Load32(uintptr_t address);
  virtual void Store32(uintptr_t address, uint32_t value);

  // A backend that keeps its mappings may serve a 32-bit access at `physical` from
  // them, without a map request: true when it did (the access is then made). False
  // asks for the map, access and unmap; the default always does.
  virtual bool LoadKept32(uint32_t physical, uint32_t* value);
  virtual bool StoreKept32(uint32_t physical, uint32_t value);
};

// A backend that passes every request on to another one (not owned). Wrappers that
// watch or refuse requests override those and call these to pass them on.
class BackendWrapper : public Backend {
 public:
  explicit BackendWrapper(Backend* inner = nullptr) : inner_(inner) {}

  bool IsOpen() const override { return inner_ != nullptr && inner_->IsOpen(); }
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override {
    return inner_->PortRead(port, value, width);
  }
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override {
    return inner_->PortWrite(port, value, width);
  }
  uintptr_t MapPhysical(PhysMapRecord* record) override { return inner_->MapPhysical(record); }
  bool UnmapPhysical(PhysMapRecord* record) override { return inner_->UnmapPhysical(record); }
  uint32_t Load32(uintptr_t address) override { return inner_->Load32(address); }
  void Store32(uintptr_t address, uint32_t value) override { inner_->Store32(address, value); }
  bool LoadKept32(uint32_t physical, uint32_t* value) override {
    return inner_->LoadKept32(physical, value);
  }
  bool StoreKept32(uint32_t physical, uint32_t value) override {
    return inner_->StoreKept32(physical, value);
  }

 protected:
  Backend* inner() const { return inner_; }
  void set_inner(Backend* inner) { inner_ = inner; }

 private:
  Backend* inner_;
};

// The memory view reads words at any address, aligned or not; through this type the
// compiler still emits one 32-bit load or store (x86 allows it), without the
// undefined behaviour of a misaligned uint32_t access.
typedef uint32_t UnalignedWord __attribute__((aligned(1), may_alias));

inline uint32_t LoadWord(uintptr_t address) {
  return *reinterpret_cast<volatile const UnalignedWord*>(address);
}

inline void StoreWord(uintptr_t address, uint32_t value) {
  *reinterpret_cast<volatile UnalignedWord*>(address) = value;
}

}  // namespace ktx
