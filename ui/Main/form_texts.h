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

// Driver failure, shown at every listing in the system's box.
constexpr char kWinIoFailedFormat[] = "Initialize WinIo failed, error code = %d";
constexpr char kErrorCaption[] = "Error";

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
constexpr char kPowerStatusFormat[] = "Power Status: %X\n";
constexpr char kScanAllDevice[] = "Scan all device.";

// Diagnostics panel.
constexpr int kGridSize = 17;  // rows and columns, headers included
constexpr char kHexByte[] = "%02X";
constexpr char kPciFunctionFormat[] = "Bus%02X, Dev%02X, Fun%02X, VID%04X";
constexpr char kPciReadWFailed[] = "PciReadW() is failed";
constexpr char kPciReadBFailed[] = "PciReadB() is failed";
constexpr char kPciReadXFailed[] = "PciReadX() is failed";
constexpr char kGetPhyMemFailed[] = "GetPhyMem() is failed";

// The configuration summary, one line per read, in this order. A line whose own read
// failed shows question marks in place of its digits.
struct PciSummaryLine {
  const char* format;
  int digits;      // width of the number in the format
  uint8_t offset;  // configuration register
  int bytes;       // 2: PciReadW, 4: PciReadD
  int shift;       // bits dropped from the value read
};
constexpr PciSummaryLine kPciSummary[] = {
    {"Vendor ID\t %04X", 4, 0x00, 2, 0},  {"Device ID\t %04X", 4, 0x02, 2, 0},
    {"Class Code\t %06X", 6, 0x08, 4, 8}, {"BAR0\t\t %08X", 8, 0x10, 4, 0},
    {"BAR1\t\t %08X", 8, 0x14, 4, 0},     {"BAR2\t\t %08X", 8, 0x18, 4, 0},
    {"BAR3\t\t %08X", 8, 0x1C, 4, 0},     {"BAR4\t\t %08X", 8, 0x20, 4, 0},
    {"BAR5\t\t %08X", 8, 0x24, 4, 0},     {"Expansion ROM\t %08X", 8, 0x30, 4, 0},
};

}  // namespace ktx
