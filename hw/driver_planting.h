// Driver planting: the window and the console program have Windows load a kernel
// driver from their own folder, with the rights of the administrator who runs them.
// Whoever else can change that file, its folder or any folder above it can put a
// driver of their own there. Before the service is installed, the driver's location
// is looked at (through the WinIo client's system-call seam):
// - it must lie on a fixed disk of this computer: a network share or drive, a
//   removable or optical drive is refused, and so is a path that names no drive;
// - the driver file (when it exists), its folder and every folder up to the drive's
//   root must be owned by a trusted principal (the owner may always rewrite the
//   access list), and every entry that grants a right to change them (plain, callback
//   or object entries alike) must be for a trusted principal. Trusted are SYSTEM, the
//   Administrators group and TrustedInstaller; nobody else, the user running the
//   program included (any of that user's programs could change the file without
//   elevation).
// A folder without access control (a FAT drive) is a finding, and so is a
// descriptor that can't be read or made out. Access-denied entries are not weighed (a
// finding too many rather than one too few).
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
// rights of a folder (adding a file, deleting what it holds) instead of those of a
// file (writing it).
std::string UntrustedWriter(const std::vector<uint8_t>& descriptor, bool folder);

// The descriptor's owner when it is not trusted (its name or SID as text), "" when it
// is; "nobody known" when the descriptor names no owner that can be read.
std::string UntrustedOwner(const std::vector<uint8_t>& descriptor);

// A path (UTF-16, as Windows keeps it) as UTF-8 for a message: a surrogate pair is the
// one character it stands for; half of a pair, which a Windows name may hold, is
// U+FFFD.
std::string ShownPath(const std::u16string& text);

// "S-1-5-32-545" for a SID given as bytes; empty when they are no SID.
std::string SidText(const std::vector<uint8_t>& sid);

// True for SYSTEM and the Administrators group, the owners an administrator's
// program gives what it creates.
bool AdministratorsOwn(const std::vector<uint8_t>& sid);

// The finding for the driver at `driver_path`, ending in the remedy, or "" when only
// trusted principals can change the file and every folder above it on a fixed disk.
// A driver file that does not exist is no finding; its folders still are.
std::string DriverPlantingWarning(WinIoSystem& system, const std::u16string& driver_path);

}  // namespace ktx
