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
constexpr uint32_t kSeeMaskNoCloseProcess = 0x40;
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

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceExists = 1073;
}  // namespace win

}  // namespace ktx
