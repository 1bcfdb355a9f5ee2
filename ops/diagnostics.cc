/*
 * Implements the panel's PCI reads on top of HwAccess: the walk over every location collecting
 * labelled functions, the byte-by-byte configuration dump followed by its summary values, and the
 * text grid drawn from what was read.
 */
#include "ops/diagnostics.h"

#include <cstdio>
#include <utility>

#include "flash/pci_summary.h"
#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx {
namespace {

// Offsets 0..255 each fit the uint8_t the byte read takes, and this matches the size of
// ConfigDump::bytes.
constexpr int kConfigBytes = 256;

}  // namespace

const char* ListPciFunctions(HwAccess& hw, std::vector<PciFunction>* functions,
                             const std::function<void()>& safe_point) {
  const PciWalkFailure failure = ForEachFunction(
      hw, 0, PciWalk::kVendor,
      [functions](const PciFunctionId& id) {
        functions->push_back({id.location, id.vendor, PciFunctionLabel(id.location, id.vendor)});
        return true;
      },
      safe_point);
  // Any walk failure gives the one text; the functions pushed before it stay in *functions.
  return failure == PciWalkFailure::kNone ? nullptr : kPciReadWFailed;
}

const char* DumpConfig(HwAccess& hw, uint16_t location, ConfigDump* dump) {
  for (int offset = 0; offset < kConfigBytes; ++offset) {
    if (!hw.PciReadB(location, static_cast<uint8_t>(offset), &dump->bytes[offset])) {
      return kPciReadBFailed;
    }
    // This counts only successful reads: a failure at offset 40 leaves filled at 40, and the table
    // then shows rows 00 and 10 plus 8 bytes of row 20.
    dump->filled = offset + 1;
  }
  bool all_read = true;
  for (PciSummaryValue& value : ReadPciSummary(hw, location)) {
    // Every summary value is kept even after one fails, so all lines are shown before the failure
    // text.
    all_read = all_read && value.ok;
    dump->lines.push_back(value.line);
    dump->summary.push_back(std::move(value));
  }
  return all_read ? nullptr : kPciReadXFailed;
}

std::string FormatConfigTable(const ConfigDump& dump) {
  std::string table = "  ";
  char cell[16];
  for (int column = 0; column < 16; ++column) {
    std::snprintf(cell, sizeof cell, " %02X", column);
    table += cell;
  }
  table += '\n';
  // For example, filled 20 gives two rows: row 00 with 16 cells and row 10 with 4.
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

}  // namespace ktx
