// What the diagnostics show of a PCI function: its label in the function list and
// the ten summary lines of its configuration dump. The window's panel and the
// command line share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktx {

class HwAccess;

// "Bus%02X, Dev%02X, Fun%02X, VID%04X".
std::string PciFunctionLabel(uint16_t location, uint16_t vendor);

struct PciSummaryValue {
  const char* key = nullptr;  // its name in JSON output: "vendorId", "classCode", "bar0", ...
  std::string line;           // "Vendor ID\t 1CE5"; a failed read shows '?' in place of its digits
  uint32_t value = 0;
  bool ok = false;  // false when its read failed
};

// Reads the ten summary values (IDs, class code, BAR0-BAR5, expansion ROM) in their
// order, each with its own read; a failed read does not stop the others.
std::vector<PciSummaryValue> ReadPciSummary(HwAccess& hw, uint16_t location);

}  // namespace ktx
