// Windows handles and constants as portable values, for the seams over the
// Windows calls (the WinIo client, the disk rescan) that are also built and
// tested on other hosts.
#pragma once

#include <cstdint>

namespace ktx {

// A Windows handle as a number. Files and devices fail with kInvalidHandle,
// service-manager handles and module handles with 0.
using SysHandle = uintptr_t;
constexpr SysHandle kInvalidHandle = ~SysHandle{0};  // INVALID_HANDLE_VALUE

// Windows constants passed or tested through the seams, with the SDK's names.
namespace win {
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kSwHide = 0;

constexpr uint32_t kScManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceAllAccess = 0xF01FF;
constexpr uint32_t kServiceKernelDriver = 1;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

// SERVICE_STATUS_PROCESS and SERVICE_STATUS: the current state is the second
// 32-bit field of both. QUERY_SERVICE_CONFIGA: the start type is its second field.
constexpr uint32_t kServiceStatusProcessSize = 36;
constexpr uint32_t kServiceStatusSize = 28;
constexpr uint32_t kCurrentStateOffset = 4;
constexpr uint32_t kStartTypeOffset = 4;

// Waits.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// A self-relative security descriptor: revision (1 byte), padding (1), control (2),
// then the offsets of owner, group, SACL and DACL (4 each) from its start.
constexpr uint32_t kSdControlOffset = 2;
constexpr uint32_t kSdOwnerOffset = 4;
constexpr uint32_t kSdDaclOffset = 16;
constexpr uint32_t kSdHeaderSize = 20;
constexpr uint16_t kSeDaclPresent = 0x0004;
// An ACL: revision, padding, size (2), ACE count (2), padding (2); then the ACEs.
constexpr uint32_t kAclSizeOffset = 2;
constexpr uint32_t kAclCountOffset = 4;
constexpr uint32_t kAclHeaderSize = 8;
// An ACE: type, flags, size (2); an access-allowed ACE then has its mask (4) and SID.
constexpr uint32_t kAceSizeOffset = 2;
constexpr uint32_t kAceMaskOffset = 4;
constexpr uint32_t kAceSidOffset = 8;
constexpr uint8_t kAccessAllowedAceType = 0;
constexpr uint8_t kInheritOnlyAce = 0x08;
// The other entries that grant rights: a callback entry has the same layout, with
// data of its own after the SID; an object entry (callback or not) has flags (4)
// after the mask, then up to two GUIDs (16 each) that the flags announce, then the SID.
constexpr uint8_t kAccessAllowedObjectAceType = 5;
constexpr uint8_t kAccessAllowedCallbackAceType = 9;
constexpr uint8_t kAccessAllowedCallbackObjectAceType = 0xB;
constexpr uint32_t kAceObjectTypePresent = 0x1;
constexpr uint32_t kAceInheritedObjectTypePresent = 0x2;
// The highest ACE type the system knows (SYSTEM_ACCESS_FILTER_ACE_TYPE).
constexpr uint8_t kMaxKnownAceType = 0x15;
// A SID: revision, sub-authority count, authority (6, big-endian), sub-authorities
// (4 each, little-endian).
constexpr uint32_t kSidHeaderSize = 8;
// Access rights that let a holder change a file (write data, append, change its
// permissions or owner) or put a file into a folder.
constexpr uint32_t kFileWriteData = 0x0002;  // FILE_ADD_FILE for a folder
constexpr uint32_t kFileAppendData = 0x0004;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kGenericAll = 0x10000000;  // and kGenericWrite above
// Who may delete or rename a folder of the path can put another in its place.
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kFileDeleteChild = 0x0040;

// GetDriveTypeW.
constexpr uint32_t kDriveRemovable = 2;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kDriveRemote = 4;
constexpr uint32_t kDriveCdrom = 5;
constexpr uint32_t kDriveRamdisk = 6;

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorWaitTimeout = 258;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorInvalidOwner = 1307;
}  // namespace win

}  // namespace ktx
