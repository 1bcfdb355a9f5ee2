/*
 * Turns PCI configuration reads into the controller list that a surface shows. ScanControllers
 * takes its vendor and class filters from ParseFilters and walks PCI functions through
 * ForEachFunction. It keeps the matches in `list` and on the surface, and reports the first failed
 * read as a message. ControllerLabel names an entry for the surface, IsKtx740 and FlashRefusal
 * decide whether an entry may be flashed, and ReadControllerEntry reads one location's entry
 * directly.
 */
#include "flash/controller.h"

#include <cstdio>

#include "flash/number_text.h"
#include "flash/spi.h"
#include "flash/surface.h"
#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx {
namespace {

constexpr char kVidReadFailed[] = "PciReadW() for VID failed";
constexpr char kDidReadFailed[] = "PciReadW() for DID failed";
constexpr char kClassReadFailed[] = "PciReadD() for Class Code failed";
constexpr char kBar5ReadFailed[] = "PciReadD() to get BAR5 failed";

}  // namespace

DiscoveryFilters ParseFilters(const FilterTexts& texts) {
  DiscoveryFilters filters;
  // An empty vendor text gives 0 without a conversion, an empty class text through
  // the lenient conversion: the same 0 either way.
  if (texts.vendor_checked) filters.vendor = static_cast<uint16_t>(FilterValue(texts.vendor_text));
  if (texts.class_checked) filters.class_code = FilterValue(texts.class_text);
  return filters;
}

std::string ControllerLabel(const ControllerEntry& entry) {
  char label[64];
  std::snprintf(label, sizeof label, "Bus%02X, Dev%02X, Fun%02X, VID%04X, DID%04X", entry.bus,
                entry.device, entry.function, entry.vendorId, entry.deviceId);
  return label;
}

bool IsKtx740(const ControllerEntry& entry) {
  return entry.vendorId == MakerVendorId && entry.classCode == kPciClassSataAhci;
}

std::string FlashRefusal(const ControllerEntry& entry) {
  char text[80];
  if (!IsKtx740(entry)) {
    std::snprintf(text, sizeof text, "not a KTX740 (vendor %04X, class %06X)", entry.vendorId,
                  entry.classCode);
    return text;
  }
  // The engine's registers, up to the end of its data register, lie below 4 GiB.
  constexpr uint32_t kHighestBar5 = 0xFFFFFFFFu - (kSpiData + 3);
  if (entry.bar5 == 0 || (entry.bar5 & kPciBarFlagMask) != 0 || entry.bar5 > kHighestBar5) {
    std::snprintf(text, sizeof text, "no usable BAR5 (%08X)", entry.bar5);
    return text;
  }
  // An empty text means the entry may be flashed.
  return "";
}

// All four reads must succeed. *entry is written only then, so on failure it keeps what it held.
bool ReadControllerEntry(HwAccess& hw, uint16_t location, ControllerEntry* entry) {
  ControllerEntry read;
  uint32_t class_dword = 0;
  if (!hw.PciReadW(location, kPciVendorId, &read.vendorId) ||
      !hw.PciReadW(location, kPciDeviceId, &read.deviceId) ||
      !hw.PciReadD(location, kPciClassRevision, &class_dword) ||
      !hw.PciReadD(location, kPciBar5, &read.bar5)) {
    return false;
  }
  read.SetLocation(LocationBus(location), LocationDevice(location), LocationFunction(location));
  read.location = location;
  // The low byte of the dword is the revision; shifting it out leaves the 24-bit class code.
  read.classCode = class_dword >> 8;
  *entry = read;
  return true;
}

int ScanControllers(HwAccess& hw, Surface& surface, ControllerList& list,
                    const std::function<void()>& safe_point) {
  const DiscoveryFilters filters = ParseFilters(surface.Filters());

  list.count = 0;
  surface.ClearControllers();

  int found = 0;
  bool bar5_failed = false;
  const PciWalkFailure failure = ForEachFunction(
      hw, 0, PciWalk::kIdentity,
      [&](const PciFunctionId& id) {
        // A filter of 0 lets every value through; returning true moves on to the next function.
        if (filters.vendor != 0 && filters.vendor != id.vendor) return true;
        if (filters.class_code != 0 && filters.class_code != id.classCode) return true;
        ControllerEntry entry;
        entry.SetLocation(LocationBus(id.location), LocationDevice(id.location),
                          LocationFunction(id.location));
        entry.location = id.location;
        // A failed BAR5 read stops the walk, and it is reported only after any walk failure.
        if (!hw.PciReadD(id.location, kPciBar5, &entry.bar5)) {
          bar5_failed = true;
          return false;
        }
        entry.vendorId = id.vendor;
        entry.deviceId = id.device;
        entry.classCode = id.classCode;
        surface.AddController(ControllerLabel(entry));
        list.entries[found] = entry;
        // The walk stops once MaxControllers entries are stored.
        return ++found < MaxControllers;
      },
      safe_point);
  // Each failure returns 0, even though the surface may already hold entries added before the
  // failed read.
  switch (failure) {
    case PciWalkFailure::kVendor:
      surface.ShowMessage(kVidReadFailed);
      return 0;
    case PciWalkFailure::kDevice:
      surface.ShowMessage(kDidReadFailed);
      return 0;
    case PciWalkFailure::kClass:
      surface.ShowMessage(kClassReadFailed);
      return 0;
    case PciWalkFailure::kNone:
      break;
  }
  if (bar5_failed) {
    surface.ShowMessage(kBar5ReadFailed);
    return 0;
  }
  // A full list ends the walk at once and selects nothing.
  if (found == MaxControllers) return found;
  // With no matches, nothing is selected.
  if (found > 0) surface.SelectController(0);
  return found;
}

}  // namespace ktx
