/*
 * Shows the controller's power status byte and, only in D3hot, announces and runs the caller's
 * disk rescan.
 */
#include "ops/run_preparation.h"

#include <cstdio>

#include "flash/surface.h"
#include "hw/pci.h"
#include "ops/flash_action.h"

namespace ktx {

bool PrepareRun(HwAccess& hw, Surface& surface, uint16_t location,
                const std::function<void()>& rescan_disks) {
  uint8_t status = 0;
  // A failed read shows nothing and skips the rescan.
  if (!ReadPowerStatus(hw, location, &status)) return false;
  char text[32];
  std::snprintf(text, sizeof text, kPowerStatusFormat, static_cast<unsigned>(status));
  surface.SetStatus(text);
  // The other bits of the byte are shown but never decide.
  if ((status & kPciPowerStateMask) != kPciPowerStateD3hot) return false;
  surface.SetStatus(kScanAllDevice);
  rescan_disks();
  return true;
}

}  // namespace ktx
