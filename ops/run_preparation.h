// What Run does on the chosen controller before its action, for the window and the
// command line alike.
#pragma once

#include <cstdint>
#include <functional>

namespace ktx {

class HwAccess;
class Surface;

inline constexpr char kPowerStatusFormat[] = "Power Status: %X\n";
inline constexpr char kScanAllDevice[] = "Scan all device.";

// Shows the controller's power status byte (ReadPowerStatus) in the status box. In
// D3hot it then shows kScanAllDevice and calls `rescan_disks`, which wakes the
// controller. A function without power management, or whose walk fails, shows nothing.
// True when the disks were rescanned.
bool PrepareRun(HwAccess& hw, Surface& surface, uint16_t location,
                const std::function<void()>& rescan_disks);

}  // namespace ktx
