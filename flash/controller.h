// Controllers found on the PCI buses, and the scan that finds them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ktx {

class HwAccess;
class Surface;
struct FilterTexts;

struct ControllerEntry {
  uint16_t bus = 0;
  uint16_t device = 0;
  uint16_t function = 0;
  uint16_t location = 0;  // packed: bus << 8 | device << 3 | function
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t classCode = 0;  // configuration dword 0x08 >> 8
  uint32_t bar5 = 0;       // as read, flag bits included

  void SetLocation(uint16_t new_bus, uint16_t new_device, uint16_t new_function) {
    bus = new_bus;
    device = new_device;
    function = new_function;
  }
};

constexpr int MaxControllers = 64;

struct ControllerList {
  ControllerEntry entries[MaxControllers];
  int count = 0;          // valid entries
  int selectedIndex = 0;  // the entry to show and select after a scan
};

// The two filters as discovery applies them; 0 means no filter.
struct DiscoveryFilters {
  uint16_t vendor = 0;      // low 16 bits of the vendor box's value
  uint32_t class_code = 0;  // all 32 bits of the class-code box's value
};

// Vendor first, then class code; an unchecked box or an empty text gives 0. Throws
// ConvertError for a text that does not convert.
DiscoveryFilters ParseFilters(const FilterTexts& texts);

// The combo box label of an entry: "Bus%02X, Dev%02X, Fun%02X, VID%04X, DID%04X".
std::string ControllerLabel(const ControllerEntry& entry);

// A function whose flash the tool reads and writes: the maker's vendor ID and the
// class code of a SATA AHCI controller (what the default filters list).
bool IsKtx740(const ControllerEntry& entry);
// Why the SPI engine of `entry` must not be driven, or empty when it may: reading
// or writing a flash sends command words into the BAR5 window, which on another
// device are registers of its own, and a BAR5 that is 0, an I/O range, or a memory
// BAR with flag bits set (the engine adds its register offsets to BAR5 as read) would
// send them somewhere else again. "not a KTX740 (vendor 8086, class 010601)",
// "no usable BAR5 (00000000)".
std::string FlashRefusal(const ControllerEntry& entry);

// The function at `location` as it is now, read from its configuration space (vendor,
// device, class code, BAR5). False when a read fails. Where no function answers, the
// vendor ID reads 0xFFFF (or 0): see FunctionPresent.
bool ReadControllerEntry(HwAccess& hw, uint16_t location, ControllerEntry* entry);
constexpr bool FunctionPresent(const ControllerEntry& entry) {
  return entry.vendorId != 0xFFFF && entry.vendorId != 0;
}

// Walks all 65536 locations, keeps the functions passing the filters of
// surface.Filters(), fills list.entries and the surface's controller combo box, and
// returns how many it found (0 after a read failure, which it reports in a message
// box). Throws ConvertError for a filter text that does not convert, before anything
// has been cleared. The caller stores the result in list.count. `safe_point`, when
// given, is called before each function is read: the caller may end the walk there
// by throwing.
int ScanControllers(HwAccess& hw, Surface& surface, ControllerList& list,
                    const std::function<void()>& safe_point = nullptr);

}  // namespace ktx
