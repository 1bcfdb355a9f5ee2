// The Linux disk rescan: every SCSI host (SATA ports included) is asked to scan its
// buses again, which brings back the disks of a controller that was powered down.
#pragma once

#include <string>

namespace ktx {

// Writes "- - -" (every channel, target and LUN) to each
// `sysfs_root`/class/scsi_host/host*/scan. True when at least one host took it.
// `note`, when given, says what went wrong in one line: no host was there to ask (the
// driver of the controller is unbound, or it has no SCSI host), or which hosts refused
// the scan and why; empty when every host took it.
bool RescanScsiHosts(const std::string& sysfs_root, std::string* note = nullptr);

}  // namespace ktx
