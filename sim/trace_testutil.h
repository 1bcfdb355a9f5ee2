// Reading back the emulated machine's trace (the `trace=FILE` option; the line format
// is described in sim/machine.h), for tests that run a program on the emulated
// machine and then ask what reached which function, and for tests that cut a run at
// a point of one phase (`cut=N`, the request numbers of PhasesOfUpdate).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktx::sim {

struct TraceEntry {
  long pid = 0;
  long long number = -1;  // -1: a request on a closed machine ("-")
  std::string kind;       // in, out, map, unmap, ld, st
  uint32_t address = 0;
  uint64_t size = 0;
  bool has_value = false;  // false: "-"
  uint32_t value = 0;
  std::string result;  // ok, FAIL, closed, cut
  std::string line;    // the line as it stands in the file
};

// One line of the trace, without its line end; false when it is not one.
bool ParseTraceLine(const std::string& line, TraceEntry* entry);

// Every line of the trace file at `path` (none when it is missing). False when a line
// does not parse, with *bad that line: a trace whose lines were cut into each other.
bool ReadTrace(const std::string& path, std::vector<TraceEntry>* entries, std::string* bad);

// The entries of process `pid`.
std::vector<TraceEntry> OfProcess(const std::vector<TraceEntry>& entries, long pid);

// The maps, unmaps, loads and stores whose physical address lies in
// [begin, begin + length): e.g. everything that reached a function's BAR5 window.
std::vector<TraceEntry> AccessesIn(const std::vector<TraceEntry>& entries, uint32_t begin,
                                   uint32_t length);

// One SPI transaction of the engine at a BAR5: the opcode of the command word last
// stored into its command register, when a store to or load from its data register
// ran it. `number` is that data access's request number.
struct SpiTransaction {
  long long number;
  uint8_t opcode;
  bool store;
};
std::vector<SpiTransaction> SpiTransactions(const std::vector<TraceEntry>& entries, uint32_t bar5);

// The request numbers at which an update (or an erase) on the engine at `bar5` passes
// from one phase into the next, -1 for a phase it did not reach. A cut at `erase`
// comes before the erase starts; one after it and before first_program (blank_check
// for an erase, which has no programming) during the erase or the wait for its end:
// before the status read that finds it ended, half the sectors are erased, from then
// on all. [first_program, read_back) cuts the programming, [read_back, last] the
// read-back and what follows. An update reads no blank check: blank_check stays -1.
struct UpdatePhases {
  long long erase = -1;          // the data store that starts the Chip Erase
  long long blank_check = -1;    // the first Read Data after it
  long long first_program = -1;  // the data store of the first Page Program
  long long last_program = -1;   // the data store of the last one
  long long read_back = -1;      // the first Read Data after the last Page Program
  long long last = -1;           // the last request of the trace
};
UpdatePhases PhasesOfUpdate(const std::vector<TraceEntry>& entries, uint32_t bar5);

}  // namespace ktx::sim
