// PCI configuration mechanism #1 and the packed PCI location.
#pragma once

#include <cstdint>
#include <string>

#ifndef KTX740_MAKER_VENDOR_ID
#define KTX740_MAKER_VENDOR_ID 0x1CE5
#endif

namespace ktx {

// PCI vendor ID of the controller's maker: the default vendor filter and the
// vendor word at offset 2 of a header image. Set at build time.
constexpr uint16_t MakerVendorId = KTX740_MAKER_VENDOR_ID;

constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciDataPort = 0xCFC;
constexpr uint32_t kPciEnableBit = 0x80000000u;

// Location: bus in bits 15-8, device in bits 7-3, function in bits 2-0.
constexpr uint16_t PackLocation(unsigned bus, unsigned device, unsigned function) {
  return static_cast<uint16_t>(((bus & 0xFF) << 8) | ((device & 0x1F) << 3) | (function & 7));
}
constexpr unsigned LocationBus(uint16_t location) { return location >> 8; }
constexpr unsigned LocationDevice(uint16_t location) { return (location >> 3) & 0x1F; }
constexpr unsigned LocationFunction(uint16_t location) { return location & 7; }

// The only PCI domain the tool reaches, as it stands before "BB:DD.F" in full names.
inline constexpr char kPciDomainPrefix[] = "0000:";

// "BB:DD.F" in lower-case hexadecimal ("02:00.0"), without the domain.
std::string LocationText(uint16_t location);

// "BB:DD.F" in hexadecimal of either case, optionally after the domain "0000:": one or
// two digits for the bus and for the device (at most 1F), one for the function (at
// most 7), nothing around them. False, with *location untouched, for any other text.
bool ParseLocation(const std::string& text, uint16_t* location);

constexpr uint32_t ConfigAddress(uint16_t location, uint8_t reg) {
  return kPciEnableBit | (static_cast<uint32_t>(location) << 8) | (reg & 0xFCu);
}

// Configuration registers the tool reads.
constexpr uint8_t kPciVendorId = 0x00;
constexpr uint8_t kPciDeviceId = 0x02;
constexpr uint8_t kPciCommand = 0x04;
constexpr uint16_t kPciCommandMemorySpace = 0x0002;  // the function decodes its memory BARs
constexpr uint8_t kPciClassRevision = 0x08;
constexpr uint8_t kPciBar0 = 0x10;
constexpr uint8_t kPciBar5 = 0x24;
// Low bits of a base address register: bit 0 set for I/O space; for memory, the type
// (bits 2-1, 0 = 32-bit) and the prefetchable bit 3.
constexpr uint32_t kPciBarFlagMask = 0x0000000F;
// The class code of a SATA controller in AHCI mode, as KTX740s report it.
constexpr uint32_t kPciClassSataAhci = 0x010601;
constexpr uint8_t kPciExpansionRom = 0x30;
constexpr uint8_t kPciCapabilityPointer = 0x34;
constexpr uint8_t kPciCapPowerManagement = 0x01;
constexpr uint8_t kPciPmControlStatus = 4;  // offset within the capability
constexpr uint8_t kPciPowerStateMask = 0x03;
constexpr uint8_t kPciPowerStateD3hot = 0x03;

}  // namespace ktx
