// The diagnostics panel's two PCI reads, for the window and the command line alike:
// the list of every function present and the dump of one function's configuration
// space. A failed read gives the text of the box the front end shows once it has
// shown what was read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flash/pci_summary.h"

namespace ktx {

class HwAccess;

inline constexpr char kPciReadWFailed[] = "PciReadW() is failed";
inline constexpr char kPciReadBFailed[] = "PciReadB() is failed";
inline constexpr char kPciReadXFailed[] = "PciReadX() is failed";

struct PciFunction {
  uint16_t location = 0;
  uint16_t vendorId = 0;
  std::string label;  // "Bus%02X, Dev%02X, Fun%02X, VID%04X"
};

// Reads the vendor ID at all 65536 locations in ascending order and keeps those that
// read neither 0xFFFF nor 0. A failed read ends the walk with kPciReadWFailed; the
// functions found so far stay in *functions. Null when every read succeeded.
// `safe_point`, when given, is called before each function is read: the caller may
// end the walk there by throwing.
const char* ListPciFunctions(HwAccess& hw, std::vector<PciFunction>* functions,
                             const std::function<void()>& safe_point = nullptr);

struct ConfigDump {
  uint8_t bytes[256] = {};
  int filled = 0;                        // bytes read, from offset 0; 256 unless a read failed
  std::vector<PciSummaryValue> summary;  // the ten values, once all 256 bytes were read
  std::vector<std::string> lines;        // the ten summary lines
};

// Reads the 256 configuration bytes one by one, then the ten summary values. A failed
// byte read stops with kPciReadBFailed (no summary); failed summary reads give
// kPciReadXFailed once all ten lines are in. Null when every read succeeded.
const char* DumpConfig(HwAccess& hw, uint16_t location, ConfigDump* dump);

// The 256 bytes as the panel's grid shows them: a header row "00".."0F", then 16 rows
// labelled "00".."F0"; rows beyond `filled` are left out.
std::string FormatConfigTable(const ConfigDump& dump);

}  // namespace ktx
