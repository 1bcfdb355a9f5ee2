#include "sim/controller.h"

namespace ktx::sim {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// Bits 23-16 of the command word each known opcode must come with.
struct Shape {
  uint8_t opcode;
  uint8_t shape;
};
constexpr Shape kShapes[] = {
    {kOpReadStatus, 0x08},                        // one byte read
    {kOpWriteEnable, 0x00},                       // no address, no data
    {kOpChipErase, 0x00},   {kOpReadData, 0xE9},  // 3-byte address, a word read
    {kOpPageProgram, 0xE5},                       // 3-byte address, a word written
    {kOpReadId, 0xC8},                            // no address, a word read
};

}  // namespace

bool Controller::Accepts(Direction direction) const {
  if ((command_ & 0xFFFF) != kCmdFixedLow || (command_ & kCmdReserved) != 0) return false;
  const bool reads = (command_ & kCmdRead) != 0;
  const bool writes = (command_ & kCmdWrite) != 0;
  if (reads && writes) return false;
  if (direction == Direction::kRead ? !reads : reads) return false;
  const uint8_t opcode = static_cast<uint8_t>(command_ >> 24);
  const uint8_t shape = static_cast<uint8_t>(command_ >> 16);
  for (const Shape& known : kShapes) {
    if (known.opcode == opcode) return known.shape == shape;
  }
  // An opcode the engine has no table for: the shape must at least agree with itself.
  const bool address_field = ((command_ >> kCmdAddressShift) & 3) != 0;
  return address_field == ((command_ & kCmdAddressPresent) != 0);
}

uint32_t Controller::Load(uint32_t offset) {
  if (!engine_) return 0;
  switch (offset) {
    case kRegSpiCommand:
      return command_;
    case kRegSpiAddress:
      return address_;
    case kRegSpiData:
      if (!Accepts(Direction::kRead)) {
        ++refused_;
        return kAllOnes;
      }
      return RunRead();
    default:
      return 0;
  }
}

void Controller::Store(uint32_t offset, uint32_t value) {
  if (!engine_) return;
  switch (offset) {
    case kRegSpiCommand:
      command_ = value;
      break;
    case kRegSpiAddress:
      address_ = value;
      break;
    case kRegSpiData:
      if (!Accepts(Direction::kWrite)) {
        ++refused_;
        return;
      }
      RunWrite(value);
      break;
    default:
      break;
  }
}

uint32_t Controller::RunRead() {
  const uint8_t opcode = static_cast<uint8_t>(command_ >> 24);
  switch (opcode) {
    case kOpReadStatus:
      // One byte on the wire, in bits 7-0; the engine clears the rest.
      return chip_->ReadStatus();
    case kOpReadData:
      return chip_->ReadData(address_);
    case kOpReadId:
      return chip_->ReadId();
    default:
      chip_->Ignore(opcode);
      return kAllOnes;
  }
}

void Controller::RunWrite(uint32_t value) {
  const uint8_t opcode = static_cast<uint8_t>(command_ >> 24);
  switch (opcode) {
    case kOpWriteEnable:
      chip_->WriteEnable();
      break;
    case kOpChipErase:
      chip_->ChipErase();
      break;
    case kOpPageProgram:
      chip_->PageProgram(address_, value);
      break;
    default:
      chip_->Ignore(opcode);
      break;
  }
}

}  // namespace ktx::sim
