// The seven access operations. Nothing here is virtual: all of it is built on the
// four primitives of the backend, so every backend behaves alike above this line.
#pragma once

#include <cstdint>
#include <functional>

#include "hw/backend.h"

namespace ktx {

class HwAccess {
 public:
  explicit HwAccess(Backend* backend) : backend_(backend) {}

  Backend* backend() const { return backend_; }

  // Every operation returns false at once, without a request, while the backend is
  // closed. On failure nothing is written to the destination (after a failed
  // PortRead its content is undefined).
  bool PortRead(uint16_t port, uint32_t* value, uint8_t width);
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width);

  // One map, one 32-bit access and one unmap per word, unless the backend serves the
  // word from a mapping it keeps (LoadKept32, StoreKept32); nothing is cached here.
  bool GetPhyMem(uint32_t address, uint32_t* value);
  bool SetPhyMem(uint32_t address, uint32_t value);

  // Address write to 0xCF8, then a data read of the width from 0xCFC + (register & 3)
  // (the double word always from 0xCFC).
  bool PciReadB(uint16_t location, uint8_t reg, uint8_t* value);
  bool PciReadW(uint16_t location, uint8_t reg, uint16_t* value);
  bool PciReadD(uint16_t location, uint8_t reg, uint32_t* value);

 private:
  bool ConfigRead(uint16_t location, uint8_t reg, uint16_t port, uint8_t width, uint32_t* value);

  Backend* backend_;
};

// One location of a bus walk where a function answers.
struct PciFunctionId {
  uint16_t location = 0;
  uint16_t vendor = 0;
  uint16_t device = 0;     // read only with PciWalk::kIdentity
  uint32_t classCode = 0;  // configuration dword 0x08 >> 8; only with PciWalk::kIdentity
};

enum class PciWalk {
  kVendor,    // the vendor ID alone at each location
  kIdentity,  // vendor ID, device ID and class code at each location, present or not
};

// The read a walk failed at.
enum class PciWalkFailure { kNone, kVendor, kDevice, kClass };

// Walks the PCI locations from `first` up to 0xFFFF in order, each exactly once (every
// function number, whatever a device's header type says), reading what `reads` names
// at each, and calls `visit` for each location where a function answers (a vendor ID
// other than 0xFFFF and 0), until it returns false. `safe_point`, when given, runs
// before each location and may throw to end the walk. Returns the read that failed,
// which ends the walk, or kNone.
PciWalkFailure ForEachFunction(HwAccess& hw, uint16_t first, PciWalk reads,
                               const std::function<bool(const PciFunctionId&)>& visit,
                               const std::function<void()>& safe_point = nullptr);

}  // namespace ktx
