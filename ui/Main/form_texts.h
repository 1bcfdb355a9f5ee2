// The main window's fixed texts, formats and numbers.
#pragma once

#include <cstdint>

namespace ktx {

// Caption; the versioned one takes the four numbers of the file version.
constexpr char kFormCaption[] = "KTX740 Header Update Tool";
constexpr char kFormCaptionVersion[] = "KTX740 Header Update Tool v%d.%d.%d.%d";

// Settings file, next to the program.
constexpr char kSettingsFileName[] = "ktx740upd_win.ini";
constexpr char kSettingsSection[] = "KESTREL";
constexpr char kSettingsKey[] = "RDVersion";

// Driver failure (WinIoOpenFailureText), shown at every listing in the system's box.
constexpr char kErrorCaption[] = "Error";
// Before the driver's warning in the status box.
constexpr char kWarningPrefix[] = "Warning: ";

// Device-change debounce.
constexpr unsigned RefreshTimerId = 101;
constexpr unsigned kRefreshDelayMs = 1000;

// Gauge colours, 0x00BBGGRR.
constexpr uint32_t kGaugeBackground = 0xFFFFFF;
constexpr uint32_t kGaugeBar = 0x8C3C14;
constexpr int kGaugeMaximum = 100;

// File-open dialogs.
constexpr char kBinFileFilter[] = "BIN File|*.bin|All File|*.*";
constexpr char kBinDefaultExt[] = "bin";

// Flash action controls.
constexpr char kNoControllerSelected[] = "No controller selected";

// Diagnostics panel.
constexpr int kGridSize = 17;  // rows and columns, headers included
constexpr char kHexByte[] = "%02X";
constexpr char kGetPhyMemFailed[] = "GetPhyMem() is failed";

}  // namespace ktx
