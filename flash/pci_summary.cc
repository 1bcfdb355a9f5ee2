/*
 * Builds what the diagnostics show of a PCI function: a one-line label for the function list, and
 * ten summary values driven by the kSummary table. Each row names the configuration register, the
 * access width, the bits to drop and the digit count of its format. ReadPciSummary reads the rows
 * in table order, each independently, formats each value, and on a failed read overwrites exactly
 * the formatted digits with '?'.
 */
#include "flash/pci_summary.h"

#include <cstdio>
#include <utility>

#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx {
namespace {

struct SummaryLine {
  const char* key;
  const char* format;  // of the value
  uint8_t reg;
  int width;   // 2: PciReadW, 4: PciReadD
  int shift;   // bits dropped from the value read
  int digits;  // width of the number in the format
};

// The class code row reads the class/revision dword and drops the revision byte with shift 8,
// leaving 24 bits for %06X; BAR1 to BAR4 sit at 4-byte steps from BAR0.
constexpr SummaryLine kSummary[] = {
    {"vendorId", "Vendor ID\t %04X", kPciVendorId, 2, 0, 4},
    {"deviceId", "Device ID\t %04X", kPciDeviceId, 2, 0, 4},
    {"classCode", "Class Code\t %06X", kPciClassRevision, 4, 8, 6},
    {"bar0", "BAR0\t\t %08X", kPciBar0, 4, 0, 8},
    {"bar1", "BAR1\t\t %08X", kPciBar0 + 4, 4, 0, 8},
    {"bar2", "BAR2\t\t %08X", kPciBar0 + 8, 4, 0, 8},
    {"bar3", "BAR3\t\t %08X", kPciBar0 + 12, 4, 0, 8},
    {"bar4", "BAR4\t\t %08X", kPciBar0 + 16, 4, 0, 8},
    {"bar5", "BAR5\t\t %08X", kPciBar5, 4, 0, 8},
    {"expansionRom", "Expansion ROM\t %08X", kPciExpansionRom, 4, 0, 8},
};

}  // namespace

std::string PciFunctionLabel(uint16_t location, uint16_t vendor) {
  // snprintf truncates rather than overruns if the fields print wider than expected.
  char label[48];
  std::snprintf(label, sizeof label, "Bus%02X, Dev%02X, Fun%02X, VID%04X", LocationBus(location),
                LocationDevice(location), LocationFunction(location), vendor);
  return label;
}

std::vector<PciSummaryValue> ReadPciSummary(HwAccess& hw, uint16_t location) {
  std::vector<PciSummaryValue> values;
  for (const SummaryLine& line : kSummary) {
    PciSummaryValue value;
    value.key = line.key;
    if (line.width == 2) {
      // Zero-initialised, so a failed read still formats a defined value before its digits are
      // masked.
      uint16_t word = 0;
      value.ok = hw.PciReadW(location, line.reg, &word);
      value.value = word;
    } else {
      uint32_t dword = 0;
      value.ok = hw.PciReadD(location, line.reg, &dword);
      value.value = dword >> line.shift;
    }
    char text[64];
    std::snprintf(text, sizeof text, line.format, value.value);
    value.line = text;
    if (!value.ok)
      value.line.replace(value.line.size() - line.digits, line.digits, line.digits, '?');
    values.push_back(std::move(value));
  }
  return values;
}

}  // namespace ktx
