/*
 * Turns the emulated machine's trace file into TraceEntry records and answers questions about
 * them. ReadTrace feeds each line through ParseTraceLine and stops at the first line that fails.
 * OfProcess and AccessesIn filter the entries by process or address window. SpiTransactions
 * replays the stores and loads at one BAR5 to pair each data-register access with the command word
 * stored before it. PhasesOfUpdate walks those transactions to find the request numbers where an
 * erase or update passes from one phase to the next.
 */
#include "sim/trace_testutil.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "sim/chip.h"
#include "sim/controller.h"

namespace ktx::sim {
namespace {

bool ParseHex(const std::string& text, size_t digits, uint32_t* value) {
  if (text.size() != digits) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  // strtoul skips leading spaces and accepts a sign, so those are rejected here; *end must be the
  // terminator, so the whole text has to be hex digits.
  if (*end != '\0' || text.find_first_of("+- ") != std::string::npos) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool ParseDecimal(const std::string& text, long long* value) {
  // Only plain digits pass, so a sign or an empty field fails before strtoll is called.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool ParseTraceLine(const std::string& line, TraceEntry* entry) {
  // Seven fields apart by single spaces (no istringstream: a trace has a million lines).
  std::string fields[7];
  size_t begin = 0;
  for (int k = 0; k < 7; ++k) {
    // The first six fields end at the next space and the seventh takes the rest of the line; an
    // empty field (a leading, doubled or trailing space) leaves end == begin and fails.
    const size_t end = k < 6 ? line.find(' ', begin) : line.size();
    if (end == std::string::npos || end == begin) return false;
    fields[k] = line.substr(begin, end - begin);
    begin = end + 1;
  }
  const std::string& number = fields[1];
  const std::string& kind = fields[2];
  const std::string& value = fields[5];
  const std::string& result = fields[6];
  // The seventh field takes the rest of the line, so a space in it means the line has more than
  // seven fields.
  if (result.find(' ') != std::string::npos) return false;
  TraceEntry parsed;
  parsed.line = line;
  long long whole = 0;
  if (!ParseDecimal(fields[0], &whole)) return false;
  parsed.pid = static_cast<long>(whole);
  // A "-" number leaves parsed.number at -1.
  if (number != "-" && !ParseDecimal(number, &parsed.number)) return false;
  const bool port = kind == "in" || kind == "out";
  if (!port && kind != "map" && kind != "unmap" && kind != "ld" && kind != "st") return false;
  parsed.kind = kind;
  // Port addresses have 4 hex digits, memory addresses 8.
  if (!ParseHex(fields[3], port ? 4 : 8, &parsed.address)) return false;
  if (!ParseDecimal(fields[4], &whole)) return false;
  parsed.size = static_cast<uint64_t>(whole);
  parsed.has_value = value != "-";
  if (parsed.has_value && !ParseHex(value, 8, &parsed.value)) return false;
  if (result != "ok" && result != "FAIL" && result != "closed" && result != "cut") return false;
  // The number is "-" exactly when the result is "closed"; any other pairing is not a trace line.
  if ((result == "closed") != (number == "-")) return false;
  parsed.result = result;
  *entry = std::move(parsed);
  return true;
}

bool ReadTrace(const std::string& path, std::vector<TraceEntry>* entries, std::string* bad) {
  entries->clear();
  // A missing file opens as a failed stream, the loop never runs, and the result is true with no
  // entries.
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    TraceEntry entry;
    if (!ParseTraceLine(line, &entry)) {
      *bad = line;
      // The entries parsed before the bad line stay in *entries.
      return false;
    }
    entries->push_back(entry);
  }
  return true;
}

std::vector<TraceEntry> OfProcess(const std::vector<TraceEntry>& entries, long pid) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& entry : entries) {
    if (entry.pid == pid) out.push_back(entry);
  }
  return out;
}

std::vector<TraceEntry> AccessesIn(const std::vector<TraceEntry>& entries, uint32_t begin,
                                   uint32_t length) {
  std::vector<TraceEntry> out;
  for (const TraceEntry& entry : entries) {
    if (entry.kind == "in" || entry.kind == "out") continue;
    // Comparing the difference avoids overflow in begin + length: with begin 0xFFFFF000 and length
    // 0x2000 the sum would wrap.
    if (entry.address >= begin && entry.address - begin < length) out.push_back(entry);
  }
  return out;
}

std::vector<SpiTransaction> SpiTransactions(const std::vector<TraceEntry>& entries, uint32_t bar5) {
  std::vector<SpiTransaction> out;
  uint32_t command = 0;
  for (const TraceEntry& entry : entries) {
    // FAIL and closed requests never reached the engine; a cut request still counts.
    if (entry.result != "ok" && entry.result != "cut") continue;
    const bool store = entry.kind == "st";
    if (!store && entry.kind != "ld") continue;
    // A command store that was cut does not replace the last command word, but a cut data access
    // still counts as a transaction of that command.
    if (store && entry.address == bar5 + kRegSpiCommand && entry.result == "ok") {
      command = entry.value;
    } else if (entry.address == bar5 + kRegSpiData) {
      // The opcode is the command word's top byte.
      out.push_back({entry.number, static_cast<uint8_t>(command >> 24), store});
    }
  }
  return out;
}

UpdatePhases PhasesOfUpdate(const std::vector<TraceEntry>& entries, uint32_t bar5) {
  UpdatePhases phases;
  for (const TraceEntry& entry : entries) {
    // last is the number of the last numbered entry in file order.
    if (entry.number >= 0) phases.last = entry.number;
  }
  for (const SpiTransaction& t : SpiTransactions(entries, bar5)) {
    // Only the first Chip Erase store marks the erase.
    if (t.opcode == kOpChipErase && t.store && phases.erase < 0) {
      phases.erase = t.number;
    } else if (t.opcode == kOpReadData && !t.store && phases.erase >= 0 &&
               phases.first_program < 0 && phases.blank_check < 0) {
      phases.blank_check = t.number;
    } else if (t.opcode == kOpPageProgram && t.store && phases.erase >= 0) {
      if (phases.first_program < 0) phases.first_program = t.number;
      phases.last_program = t.number;
      // Clearing read_back means it ends up as the first Read Data after the last Page Program,
      // not after an earlier one.
      phases.read_back = -1;
    } else if (t.opcode == kOpReadData && !t.store && phases.last_program >= 0 &&
               phases.read_back < 0) {
      phases.read_back = t.number;
    }
  }
  return phases;
}

}  // namespace ktx::sim
