// Driver planting: the window and the console program have Windows load a kernel
// driver from their own folder, with the rights of the administrator who runs them.
// Whoever else can write to that file or folder can put a driver of their own there.
// Before the service is installed, the driver file's and its folder's security
// descriptors are read (through the WinIo client's system-call seam) and every
// access-allowed entry that grants a right to change them is looked at: one for
// anyone but the system, the administrators, TrustedInstaller, "creator owner" and
// the user running the program makes a warning. So does a folder without access
// control (a FAT drive): a warning, not a refusal, since a program run from such a
// stick has no security descriptors at all. Access-denied entries are not weighed
// (a warning too many rather than one too few), and neither is the owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/winio_system.h"

namespace ktx {

// Who may change the object of a self-relative security descriptor without being
// trusted (see above): the first such principal's name ("Everyone", "Users", or the
// SID as text), "" when nobody. A descriptor without a DACL gives everyone every
// right, and so does one that cannot be read: both say "anyone". `folder` takes the
// rights of a folder (adding a file) instead of those of a file (writing it).
// `own_sid` is the running user's SID, as bytes.
std::string UntrustedWriter(const std::vector<uint8_t>& descriptor, bool folder,
                            const std::vector<uint8_t>& own_sid);

// "S-1-5-32-545" for a SID given as bytes; empty when they are no SID.
std::string SidText(const std::vector<uint8_t>& sid);

// The warning for the driver at `driver_path` (its folder is everything up to the
// last backslash), or "" when only trusted principals can change the file and the
// folder. A driver file that does not exist is no finding; its folder still is.
std::string DriverPlantingWarning(WinIoSystem& system, const std::u16string& driver_path);

}  // namespace ktx
