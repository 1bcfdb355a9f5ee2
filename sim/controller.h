// The KTX740's BAR5 register window as far as the flash needs it: the SPI engine
// (command, address and data registers) in front of one SPI NOR chip.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/chip.h"

namespace ktx::sim {

// Engine registers, offsets in the BAR5 window.
constexpr uint32_t kRegSpiCommand = 0xB4;
constexpr uint32_t kRegSpiAddress = 0xC0;
constexpr uint32_t kRegSpiData = 0xCC;

// Command word fields: opcode in bits 31-24, then the transaction shape.
constexpr uint32_t kCmdDataLengthShift = 22;  // 2 bits: 0 (none or one byte) or 3 (a word)
constexpr uint32_t kCmdAddressShift = 20;     // 2 bits: 2 for a 3-byte address
constexpr uint32_t kCmdRead = 1u << 19;
constexpr uint32_t kCmdWrite = 1u << 18;
constexpr uint32_t kCmdReserved = 1u << 17;
constexpr uint32_t kCmdAddressPresent = 1u << 16;
constexpr uint32_t kCmdFixedLow = 0x80FF;  // bits 15-0 of every command word

class Controller {
 public:
  explicit Controller(std::unique_ptr<Chip> chip) : chip_(std::move(chip)) {}

  // A 32-bit access at `offset` in the window. Registers other than the engine's
  // read 0 and ignore stores. A SpiData access runs the prepared transaction; one
  // whose command word does not fit its opcode, or whose direction is wrong, is
  // refused: nothing reaches the chip and a load reads all ones.
  uint32_t Load(uint32_t offset);
  void Store(uint32_t offset, uint32_t value);

  Chip* chip() { return chip_.get(); }
  // Off: the window has no SPI engine behind it, like a function whose BAR5 holds
  // other registers: every offset reads 0 and stores are ignored.
  void set_engine(bool engine) { engine_ = engine; }
  int refused() const { return refused_; }

 private:
  enum class Direction { kRead, kWrite };
  // True when command_ may run as a data access in `direction`.
  bool Accepts(Direction direction) const;
  uint32_t RunRead();
  void RunWrite(uint32_t value);

  std::unique_ptr<Chip> chip_;
  uint32_t command_ = 0;
  uint32_t address_ = 0;
  int refused_ = 0;
  bool engine_ = true;
};

}  // namespace ktx::sim
