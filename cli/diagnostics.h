// The diagnostics panel's two PCI reads, without the panel: the list of every
// function present and the dump of one function's configuration space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/pci_summary.h"

namespace ktx {
class HwAccess;
class Surface;
}  // namespace ktx

namespace ktx::cli {

struct PciFunction {
  uint16_t location = 0;
  uint16_t vendorId = 0;
  std::string label;  // "Bus%02X, Dev%02X, Fun%02X, VID%04X"
};

// Reads the vendor ID at all 65536 locations in ascending order and keeps those that
// read neither 0xFFFF nor 0. A failed read shows "PciReadW() is failed" and ends the
// walk; the functions found so far stay in *functions and the result is false.
bool ListPciFunctions(HwAccess& hw, Surface& surface, std::vector<PciFunction>* functions);

struct ConfigDump {
  uint8_t bytes[256] = {};
  int filled = 0;                        // bytes read, from offset 0; 256 unless a read failed
  std::vector<PciSummaryValue> summary;  // the ten values, once all 256 bytes were read
  std::vector<std::string> lines;        // the ten summary lines
};

// Reads the 256 configuration bytes one by one, then the ten summary values. A failed
// byte read shows "PciReadB() is failed" and stops (no summary); failed summary reads
// show "PciReadX() is failed" once, after all ten lines. False after either.
bool DumpConfig(HwAccess& hw, Surface& surface, uint16_t location, ConfigDump* dump);

// The 256 bytes as the panel's grid shows them: a header row "00".."0F", then 16 rows
// labelled "00".."F0"; rows beyond `filled` are left out.
std::string FormatConfigTable(const ConfigDump& dump);

}  // namespace ktx::cli
