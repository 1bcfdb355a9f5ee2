/*
 * Gives port, physical-memory and PCI configuration access through a backend that may be null or
 * closed; either one makes a call fail with false. A physical read or write maps a four-byte
 * window for that one call. The Pci* readers select a register through the address port and then
 * read the data port. ForEachFunction walks every location from `first` with them and reports
 * which read failed.
 */
#include "hw/hw_access.h"

#include "hw/pci.h"

namespace ktx {

bool HwAccess::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  if (backend_ == nullptr || !backend_->IsOpen()) return false;
  return backend_->PortRead(port, value, width);
}

bool HwAccess::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  if (backend_ == nullptr || !backend_->IsOpen()) return false;
  return backend_->PortWrite(port, value, width);
}

bool HwAccess::GetPhyMem(uint32_t address, uint32_t* value) {
  if (backend_ == nullptr) return false;
  // This is asked before IsOpen, so a word the backend answers through LoadKept32 is returned even
  // when it is not open.
  if (backend_->LoadKept32(address, value)) return true;
  if (!backend_->IsOpen()) return false;
  PhysMapRecord record;
  record.length = 4;
  record.physical = address;
  const uintptr_t mapped = backend_->MapPhysical(&record);
  if (mapped == 0) return false;
  *value = backend_->Load32(mapped);
  backend_->UnmapPhysical(&record);  // a failed unmap changes nothing for the caller
  return true;
}

bool HwAccess::SetPhyMem(uint32_t address, uint32_t value) {
  if (backend_ == nullptr) return false;
  if (backend_->StoreKept32(address, value)) return true;
  if (!backend_->IsOpen()) return false;
  PhysMapRecord record;
  record.length = 4;
  record.physical = address;
  const uintptr_t mapped = backend_->MapPhysical(&record);
  if (mapped == 0) return false;
  backend_->Store32(mapped, value);
  backend_->UnmapPhysical(&record);
  return true;
}

bool HwAccess::ConfigRead(uint16_t location, uint8_t reg, uint16_t port, uint8_t width,
                          uint32_t* value) {
  // The address write must come first: it selects the function and register that the data port
  // then reads.
  if (!PortWrite(kPciAddressPort, ConfigAddress(location, reg), 4)) return false;
  return PortRead(port, value, width);
}

bool HwAccess::PciReadB(uint16_t location, uint8_t reg, uint8_t* value) {
  uint32_t raw = 0;
  // reg & 3 picks the byte lane within the data dword: register 0x0E is read at kPciDataPort + 2.
  if (!ConfigRead(location, reg, kPciDataPort + (reg & 3), 1, &raw)) return false;
  *value = static_cast<uint8_t>(raw);
  return true;
}

bool HwAccess::PciReadW(uint16_t location, uint8_t reg, uint16_t* value) {
  uint32_t raw = 0;
  if (!ConfigRead(location, reg, kPciDataPort + (reg & 3), 2, &raw)) return false;
  *value = static_cast<uint16_t>(raw);
  return true;
}

bool HwAccess::PciReadD(uint16_t location, uint8_t reg, uint32_t* value) {
  uint32_t raw = 0;
  if (!ConfigRead(location, reg, kPciDataPort, 4, &raw)) return false;
  *value = raw;
  return true;
}

PciWalkFailure ForEachFunction(HwAccess& hw, uint16_t first, PciWalk reads,
                               const std::function<bool(const PciFunctionId&)>& visit,
                               const std::function<void()>& safe_point) {
  constexpr uint32_t kLastLocation = 0xFFFF;
  // A uint32_t counter reaches kLastLocation and stops; a uint16_t one would wrap to 0 and never
  // end.
  for (uint32_t walked = first; walked <= kLastLocation; ++walked) {
    if (safe_point) safe_point();
    PciFunctionId id;
    id.location = static_cast<uint16_t>(walked);
    if (!hw.PciReadW(id.location, kPciVendorId, &id.vendor)) return PciWalkFailure::kVendor;
    if (reads == PciWalk::kIdentity) {
      uint32_t class_dword = 0;
      if (!hw.PciReadW(id.location, kPciDeviceId, &id.device)) return PciWalkFailure::kDevice;
      if (!hw.PciReadD(id.location, kPciClassRevision, &class_dword)) {
        return PciWalkFailure::kClass;
      }
      // The top 24 bits are the class code; the shift drops the revision byte.
      id.classCode = class_dword >> 8;
    }
    // A vendor of 0xFFFF or 0 is taken as no function and is skipped without a visit.
    if (id.vendor == 0xFFFF || id.vendor == 0) continue;
    // A false visit ends the walk early, still reporting kNone.
    if (!visit(id)) break;
  }
  return PciWalkFailure::kNone;
}

}  // namespace ktx
