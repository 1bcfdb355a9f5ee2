// The emulated machine: PCI functions behind configuration mechanism #1, KTX740
// controllers with their SPI engine in BAR5 and an SPI NOR chip behind it, every
// backend request recorded, and fault switches. It stands behind the same backend
// interface as the real drivers.
//
// What it does where real machines differ:
// - Ports: 0xCF8 takes a width-4 write (the configuration address) and gives it back
//   on a width-4 read; 0xCFC..0xCFF are read with byte lanes (a read must stay inside
//   the double word). Every other port access fails, and so do writes to the data
//   ports and accesses of other widths to 0xCF8: this tool never makes them. A data
//   read with the enable bit clear, with any of bits 30-24 set, or at a location
//   where no function answers reads all ones. Bytes above a read's width come back
//   as 0xA5, so a caller that forgets to mask sees junk.
// - Memory: any 4 GiB physical range of 1 byte to 16 MiB maps. The mapping is a
//   token, not memory: only Load32/Store32 decode it. Each function's BAR5 (a memory
//   BAR) claims kBar5WindowSize bytes; a KTX740 answers there with its SPI engine,
//   other functions read 0. Unclaimed addresses read all ones and drop stores, like
//   an MMIO hole. The unmap must hand back the record its map filled.
// - Power: BAR5 stays decoded in D3hot unless `SetDecodeInD3hot(false)`.
// - Kept mappings: the machine keeps none (LoadKept32 and StoreKept32 are never
//   served), so every access to a register is a map, a load or store, and an unmap.
//
// The trace (TraceTo, the `trace=FILE` option) appends one line per request that
// reaches the machine, as it arrives, seven fields apart by single spaces:
//   PID N KIND ADDRESS SIZE VALUE RESULT
//   4711 17 st febf00b4 4 03e980ff ok
// PID is this process's (several runs may append to one file); N the request's number
// from 0, the one FailRequestAt and CutAt count, "-" for a request on a closed
// machine; KIND in, out, map, unmap, ld or st; ADDRESS the port (4 hexadecimal digits)
// or the physical address (8), and for a load or store outside every live mapping the
// address it was given; SIZE the port's width, the bytes mapped or unmapped, 4 for
// loads and stores; VALUE in 8 hexadecimal digits the value written or read, "-" for
// maps, unmaps and reads that failed; RESULT ok, FAIL, closed (the machine was
// closed: nothing happened), or cut (the power was cut before the request took
// effect; the line is the file's last of this process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hw/backend.h"
#include "sim/chip.h"

namespace ktx {
class Clock;
}

namespace ktx::sim {

// One backend request as the machine saw it.
struct Request {
  enum Kind { kPortRead, kPortWrite, kMap, kUnmap, kLoad, kStore };
  Kind kind;
  uint32_t address;  // port, or physical address
  uint32_t value;    // value written, or value read (0 for map and unmap)
  uint8_t width;     // port width; bytes mapped (at most 255) for map and unmap; 4 for loads
  bool ok;           // false when the request failed

  bool operator==(const Request& other) const;
  // "out cf8 80010834/4", "in cff/1 = 12", "map febf00b4/4", "ld febf00cc = 000000ff",
  // "st febf00b4 050880ff", "unmap febf00b4"; failures end in " FAIL" and a failed
  // read shows no value ("in cfc/4 FAIL", "ld febf00cc FAIL"). A load or store
  // outside every live mapping fails and shows the address it was given, not a
  // physical one.
  std::string ToString() const;
};
void PrintTo(const Request& request, std::ostream* os);

// Bytes of physical address space that a BAR5 claims.
constexpr uint32_t kBar5WindowSize = 0x800;

class Controller;
class TraceFile;

class Machine : public Backend {
 public:
  // An empty, closed machine on `clock` (the chips' busy times run on it).
  explicit Machine(Clock& clock);
  ~Machine() override;

  // Builds a machine from "key=value,flag,..." (empty: the default machine) and opens
  // it. On an unknown or malformed option returns null and names the option in *error.
  // The machine brings its own clock: virtual time, or the real clocks with the
  // `realtime` option; the flash engine must wait on machine->clock().
  static std::unique_ptr<Machine> Create(const std::string& options, std::string* error);

  Clock& clock() { return *clock_; }

  void Open() { open_ = true; }
  void Close() { open_ = false; }
  bool IsOpen() const override { return open_; }

  bool PortRead(uint16_t port, uint32_t* value, uint8_t width) override;
  bool PortWrite(uint16_t port, uint32_t value, uint8_t width) override;
  uintptr_t MapPhysical(PhysMapRecord* record) override;
  bool UnmapPhysical(PhysMapRecord* record) override;
  uint32_t Load32(uintptr_t address) override;
  void Store32(uintptr_t address, uint32_t value) override;

  // Building the machine. Returns the function's 256-byte configuration space, which
  // a test may change at will (the machine decodes BAR5 from it on every access).
  // Adding at an occupied location replaces the function.
  uint8_t* AddFunction(uint16_t location, uint16_t vendor, uint16_t device, uint32_t class_code);
  void RemoveFunction(uint16_t location);
  // The function's configuration space, or null when none is there.
  uint8_t* Config(uint16_t location);
  // A KTX740 (vendor MakerVendorId, class 010601) with a power-management capability,
  // BAR5 at `bar5` and an SPI NOR chip. Returns false when the chip cannot be set up
  // (a flash file of the wrong size; *error says why).
  bool AddKtx740(uint16_t location, uint16_t device, uint32_t bar5, const ChipOptions& chip,
                 std::string* error);
  // The same with the chip holding `initial` from address 0 (the rest erased). A flash
  // file that exists already wins over `initial`; a missing one is created with it.
  bool AddKtx740(uint16_t location, uint16_t device, uint32_t bar5, const ChipOptions& chip,
                 const std::vector<uint8_t>& initial, std::string* error);
  void SetPowerState(uint16_t location, uint8_t state);  // 0 = D0 .. 3 = D3hot
  // The power state in the function's power-management capability (0 without one).
  uint8_t PowerState(uint16_t location);
  void SetDecodeInD3hot(bool decode) { decode_in_d3hot_ = decode; }
  // Takes the SPI engine out of the KTX740 at `location`: its BAR5 then reads 0 at
  // every offset and ignores stores, as a function without one does.
  void RemoveSpiEngine(uint16_t location);

  // The chip behind the index-th KTX740 added (in location order), or null.
  Chip* chip(int index);
  // The chip of the KTX740 at `location`, or null when no KTX740 is there.
  Chip* ChipAt(uint16_t location);
  int Ktx740Count() const;
  // The disk rescan that a flash action asks the system for when its controller is
  // in D3hot. The emulated machine has no disks: it only counts the requests.
  bool RescanDisks() {
    ++rescans_;
    return true;
  }
  int rescans() const { return rescans_; }

  // Command words the KTX740 SPI engines refused (a shape that does not fit the
  // opcode, a data access in the wrong direction) since the machine was built.
  int RefusedTransactions() const;

  // Every request since the last ClearRequests, in order.
  const std::vector<Request>& requests() const { return requests_; }
  // The same as ToString() texts, for comparing whole sequences in tests.
  std::vector<std::string> RequestStrings() const;
  void ClearRequests() {
    requests_.clear();
    request_count_ = 0;
  }
  // Off: requests are counted (for the fault switches) but not kept, so a long
  // session does not grow without bound (one listing makes about 400,000 requests).
  // On by default; front ends turn it off.
  void set_recording(bool recording) { recording_ = recording; }
  // The `inhibit` option: the tool takes the system's sleep inhibitor for this machine's
  // writes as it does on a real one (to watch it with systemd-inhibit --list under
  // `realtime`); off, none is taken, as an emulated flash is a file a sleep does no
  // harm to.
  void set_takes_inhibitor(bool takes) { takes_inhibitor_ = takes; }
  bool takes_inhibitor() const { return takes_inhibitor_; }
  // Mappings made and not unmapped yet.
  size_t LiveMappings() const { return mappings_.size(); }

  // Fault switches. A request index counts every request from the last ClearRequests
  // (0-based); a location fault hits every data-port read while that location is
  // addressed; an address fault hits every map of that physical address. A failed
  // load reads all ones and a failed store is dropped.
  void FailRequestAt(size_t index);
  void FailPortReadAtLocation(uint16_t location);
  void FailMapAt(uint32_t physical);
  void ClearFaults();

  // Appends every request from now on to the file at `path` (see the trace above).
  // False with *error ("cannot open trace file PATH: REASON") when it cannot be opened.
  bool TraceTo(const std::string& path, std::string* error);
  // At request number `index` (counted as FailRequestAt counts) the power goes: the
  // request takes no effect, every chip's erase that has had its time ends, and the
  // process ends at once (CutPower). What the flash files hold then is what a cut
  // leaves: each word programmed before the request, and during a chip erase that had
  // not had its time a random half of the sectors erased.
  void CutAt(size_t index) { cut_at_ = index; }

 private:
  struct Function;
  struct Mapping {
    uintptr_t token;
    uint64_t length;
    uint32_t physical;
    uint64_t serial;
  };

  // Records a request that took place; `size` is a port's width, the bytes mapped,
  // or 4 for a load or store.
  bool Record(Request::Kind kind, uint32_t address, uint32_t value, uint64_t size, bool ok) {
    if (trace_) TraceRecorded(kind, address, value, size, ok);
    ++request_count_;
    if (recording_) {
      const auto width = static_cast<uint8_t>(size < 255 ? size : 255);
      requests_.push_back(Request{kind, address, value, width, ok});
    }
    return ok;
  }
  // The trace, the closed machine and the cut are kept out of line (cold), so that
  // the requests of a run without them pay a test each and no more.
  [[gnu::cold]] [[gnu::noinline]] void TraceRecorded(Request::Kind kind, uint32_t address,
                                                     uint32_t value, uint64_t size, bool ok);
  // A request arrives, before it takes any effect: the power cut, when it is due.
  void Arrive(Request::Kind kind, uint32_t address, uint32_t value, uint64_t size) {
    if (request_count_ == cut_at_) Cut(kind, address, value, size);
  }
  [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void Cut(Request::Kind kind, uint32_t address,
                                                        uint32_t value, uint64_t size);
  // A request on the closed machine: traced, not counted. Returns false.
  [[gnu::cold]] [[gnu::noinline]] bool Closed(Request::Kind kind, uint32_t address, uint32_t value,
                                              uint64_t size);
  // One line of the trace; `numbered`: with request_count_, else "-".
  void Trace(bool numbered, Request::Kind kind, uint32_t address, uint64_t size,
             const uint32_t* value, const char* result);
  bool FaultNow() const { return !fail_requests_.empty() && fail_requests_.count(request_count_); }
  uint32_t ConfigRead(uint16_t port, uint8_t width, bool* ok);
  const Mapping* FindMapping(uintptr_t address) const;
  uint32_t DecodeLoad(uint32_t physical);
  void DecodeStore(uint32_t physical, uint32_t value);
  // The function whose BAR5 window holds `physical`, or null; *offset is within it.
  Function* ClaimedBy(uint32_t physical, uint32_t* offset);
  std::vector<Function*> Ktx740s() const;

  std::unique_ptr<Clock> own_clock_;                  // set by Create for virtual time
  std::vector<std::unique_ptr<Function>> functions_;  // indexed by location
  std::vector<uint16_t> present_;                     // locations in use, sorted
  Clock* clock_;
  std::vector<Request> requests_;
  size_t request_count_ = 0;
  bool recording_ = true;
  bool takes_inhibitor_ = false;
  bool open_ = false;
  bool decode_in_d3hot_ = true;
  int rescans_ = 0;
  uint32_t config_address_ = 0;
  std::vector<Mapping> mappings_;
  uintptr_t next_token_;
  uint64_t next_serial_ = 1;
  std::set<size_t> fail_requests_;
  std::set<uint16_t> fail_locations_;
  std::set<uint32_t> fail_maps_;
  size_t cut_at_ = SIZE_MAX;  // SIZE_MAX: no cut
  std::unique_ptr<TraceFile> trace_;
  long pid_ = 0;  // this process's, for the trace
};

}  // namespace ktx::sim
