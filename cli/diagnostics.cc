/*
 * Carries out the diagnostics panel's two PCI reads over HwAccess, reporting each failure as a
 * surface message box. ListPciFunctions probes every location's vendor ID. DumpConfig reads the
 * 256 configuration bytes and then, only if all of them came back, the registers listed in
 * kSummary, formatting one line per register. FormatConfigTable turns the bytes read into the
 * panel's grid.
 */
#include "cli/diagnostics.h"

#include <cstdio>

#include "flash/surface.h"
#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx::cli {
namespace {

constexpr char kListReadFailed[] = "PciReadW() is failed";
constexpr char kByteReadFailed[] = "PciReadB() is failed";
constexpr char kSummaryReadFailed[] = "PciReadX() is failed";

constexpr int kConfigBytes = 256;

// One summary register: the read width, the right shift applied to a 4-byte read, and how many
// trailing hex digits its format prints.
struct SummaryLine {
  const char* key;     // its name in JSON output
  const char* format;  // of the value; after a failed read its digits show as '?'
  uint8_t reg;
  int width;  // 2: PciReadW, 4: PciReadD
  int shift;
  int digits;
};

// classCode reads the 4-byte register and shifts right by 8, dropping the revision byte:
// 0x01060102 gives 0x010601, printed as six digits. BAR1 to BAR4 sit 4 bytes apart after BAR0.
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

bool ListPciFunctions(HwAccess& hw, Surface& surface, std::vector<PciFunction>* functions) {
  // The counter is 32-bit so the loop can include 0xFFFF and still end; a 16-bit counter would
  // wrap to 0 and never stop.
  for (uint32_t walked = 0; walked <= 0xFFFF; ++walked) {
    const auto location = static_cast<uint16_t>(walked);
    uint16_t vendor = 0;
    if (!hw.PciReadW(location, kPciVendorId, &vendor)) {
      surface.ShowMessage(kListReadFailed);
      return false;
    }
    // 0xFFFF and 0 both count as no function at that location.
    if (vendor == 0xFFFF || vendor == 0) continue;
    char label[48];
    std::snprintf(label, sizeof label, "Bus%02X, Dev%02X, Fun%02X, VID%04X", LocationBus(location),
                  LocationDevice(location), LocationFunction(location), vendor);
    functions->push_back({location, vendor, label});
  }
  return true;
}

bool DumpConfig(HwAccess& hw, Surface& surface, uint16_t location, ConfigDump* dump) {
  for (int offset = 0; offset < kConfigBytes; ++offset) {
    if (!hw.PciReadB(location, static_cast<uint8_t>(offset), &dump->bytes[offset])) {
      surface.ShowMessage(kByteReadFailed);
      return false;
    }
    // filled advances only after a successful read, so a failure at offset 100 leaves filled at
    // 100 (offsets 0 to 99).
    dump->filled = offset + 1;
  }
  bool all_read = true;
  for (const SummaryLine& line : kSummary) {
    SummaryValue value{line.key};
    if (line.width == 2) {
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
    std::string shown = text;
    if (!value.ok) shown.replace(shown.size() - line.digits, line.digits, line.digits, '?');
    dump->summary.push_back(value);
    dump->lines.push_back(shown);
    all_read = all_read && value.ok;
  }
  // One message box for the whole summary, shown after all ten lines were built, so the lines
  // still hold the values that did read.
  if (!all_read) surface.ShowMessage(kSummaryReadFailed);
  return all_read;
}

std::string FormatConfigTable(const ConfigDump& dump) {
  std::string table = "  ";
  char cell[16];
  for (int column = 0; column < 16; ++column) {
    std::snprintf(cell, sizeof cell, " %02X", column);
    table += cell;
  }
  table += '\n';
  // Rows continue while any byte remains: filled 20 gives row 00 with 16 cells and row 10 with 4.
  for (int row = 0; row * 16 < dump.filled; ++row) {
    std::snprintf(cell, sizeof cell, "%02X", row * 16);
    table += cell;
    for (int column = 0; column < 16 && row * 16 + column < dump.filled; ++column) {
      std::snprintf(cell, sizeof cell, " %02X", dump.bytes[row * 16 + column]);
      table += cell;
    }
    table += '\n';
  }
  return table;
}

}  // namespace ktx::cli
