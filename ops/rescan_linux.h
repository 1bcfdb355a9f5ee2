// The Linux disk rescan: every SCSI host (SATA ports included) is asked to scan its
// buses again, which brings back the disks of a controller that was powered down.
#pragma once

#include <string>

namespace ktx {

// Writes "- - -" (every channel, target and LUN) to each
// `sysfs_root`/class/scsi_host/host*/scan. True when at least one host took it.
bool RescanScsiHosts(const std::string& sysfs_root);

}  // namespace ktx
