// Have the operating system rescan its disks, for a controller that was powered
// down when an action starts. Windows runs diskpart; Linux asks every SCSI host.
#pragma once

namespace ktx {

// True when the system was asked to rescan (rescan_win.cc / rescan_linux.cc).
bool RescanDisks();

}  // namespace ktx
