// The emulated machine: PCI functions behind configuration mechanism #1, KTX740
// controllers with their SPI engine in BAR5 and an SPI NOR chip behind it, every
// backend request recorded, and fault switches. It stands behind the same backend
// interface as the real drivers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/backend.h"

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
  uint8_t width;     // port width; 4 for memory
  bool ok;           // false when the request failed

  bool operator==(const Request& other) const;
  // "out cf8 80010834/4", "in cff/1 = 12", "map febf00b4/4", "ld febf00cc = 000000ff",
  // "st febf00b4 050880ff", "unmap febf00b4"; failures end in " FAIL".
  std::string ToString() const;
};

// Chip and timing options of one emulated SPI NOR flash.
struct ChipOptions {
  bool present = true;               // false: status and data read 0xFF
  uint32_t size = 512 * 1024;        // bytes; reads wrap at the size
  uint64_t program_word_us = 40;     // WIP time of one Page Program
  uint64_t erase_us = 1500000;       // WIP time of one Chip Erase
  bool wip_stuck = false;            // WIP never clears
  uint32_t stuck_bits = 0;           // bits of every word that will not program (stay 1)
  std::string flash_path;            // contents live in this file, written through
};

class Chip;
class Controller;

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

  // Building the machine. Returns the function's 256-byte configuration space.
  uint8_t* AddFunction(uint16_t location, uint16_t vendor, uint16_t device, uint32_t class_code);
  void RemoveFunction(uint16_t location);
  // A KTX740 (vendor MakerVendorId, class 010601) with a power-management capability,
  // BAR5 at `bar5` and an SPI NOR chip. Returns false when the chip cannot be set up
  // (a flash file of the wrong size; *error says why).
  bool AddKtx740(uint16_t location, uint16_t device, uint32_t bar5, const ChipOptions& chip,
                 std::string* error);
  void SetPowerState(uint16_t location, uint8_t state);  // 0 = D0 .. 3 = D3hot

  // The chip behind the index-th KTX740 added (in location order), or null.
  Chip* chip(int index);

  // Every request since the last ClearRequests, in order.
  const std::vector<Request>& requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }

  // Fault switches. A request index counts every request from the last ClearRequests
  // (0-based); a location fault hits every data-port read while that location is
  // addressed; an address fault hits every map of that physical address.
  void FailRequestAt(size_t index);
  void FailPortReadAtLocation(uint16_t location);
  void FailMapAt(uint32_t physical);
  void ClearFaults();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Clock> own_clock_;  // set by Create for virtual time
  Clock* clock_;
  std::vector<Request> requests_;
  bool open_ = false;
};

}  // namespace ktx::sim
