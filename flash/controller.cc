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

constexpr uint32_t kLastLocation = 0xFFFF;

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
  return "";
}

int ScanControllers(HwAccess& hw, Surface& surface, ControllerList& list,
                    const std::function<void()>& safe_point) {
  const DiscoveryFilters filters = ParseFilters(surface.Filters());

  list.count = 0;
  surface.ClearControllers();

  int found = 0;
  for (uint32_t walked = 0; walked <= kLastLocation; ++walked) {
    if (safe_point) safe_point();
    const auto location = static_cast<uint16_t>(walked);
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint32_t class_dword = 0;
    if (!hw.PciReadW(location, kPciVendorId, &vendor)) {
      surface.ShowMessage(kVidReadFailed);
      return 0;
    }
    if (!hw.PciReadW(location, kPciDeviceId, &device)) {
      surface.ShowMessage(kDidReadFailed);
      return 0;
    }
    if (!hw.PciReadD(location, kPciClassRevision, &class_dword)) {
      surface.ShowMessage(kClassReadFailed);
      return 0;
    }
    if (vendor == 0xFFFF || vendor == 0) continue;
    const uint32_t class_code = class_dword >> 8;
    if (filters.vendor != 0 && filters.vendor != vendor) continue;
    if (filters.class_code != 0 && filters.class_code != class_code) continue;

    ControllerEntry entry;
    entry.SetLocation(LocationBus(location), LocationDevice(location), LocationFunction(location));
    entry.location = location;
    if (!hw.PciReadD(location, kPciBar5, &entry.bar5)) {
      surface.ShowMessage(kBar5ReadFailed);
      return 0;
    }
    entry.vendorId = vendor;
    entry.deviceId = device;
    entry.classCode = class_code;
    surface.AddController(ControllerLabel(entry));

    list.entries[found] = entry;
    if (++found == MaxControllers) return found;
  }
  if (found > 0) surface.SelectController(0);
  return found;
}

}  // namespace ktx
