/*
 * Wraps another Backend and passes every request on, noting any that fails and following the SPI
 * command words of the controller given to Watch. MapPhysical records the physical address of each
 * mapping, and the next Load32 or Store32 uses it to tell which register it reaches. A store to
 * the command register sets or clears half_written. A load from the data register while Read Data
 * is the last command adds four bytes and calls on_read.
 */
#include "cli/flash_watch.h"

#include "flash/spi.h"

namespace ktx::cli {

void FlashWatch::Watch(uint32_t bar5) {
  watching_ = true;
  bar5_ = bar5;
  // Forgets any command word seen before, so an earlier Read Data is not counted for this
  // controller.
  command_ = 0;
}

bool FlashWatch::PortRead(uint16_t port, uint32_t* value, uint8_t width) {
  const bool ok = inner_.PortRead(port, value, width);
  if (!ok) request_failed_ = true;
  return ok;
}

bool FlashWatch::PortWrite(uint16_t port, uint32_t value, uint8_t width) {
  if (before_request) before_request();
  const bool ok = inner_.PortWrite(port, value, width);
  if (!ok) request_failed_ = true;
  return ok;
}

uintptr_t FlashWatch::MapPhysical(PhysMapRecord* record) {
  if (before_request) before_request();
  const uintptr_t mapped = inner_.MapPhysical(record);
  if (mapped == 0) {
    // Set only when this failed map is the first failure since the reset and no map has been
    // served yet.
    if (!request_failed_ && !mapped_) refused_at_once_ = true;
    request_failed_ = true;
  } else {
    mapped_ = true;
  }
  // Kept even when the map fails and cut to 32 bits, the width of bar5_ and its register offsets.
  physical_ = static_cast<uint32_t>(record->physical);
  return mapped;
}

bool FlashWatch::UnmapPhysical(PhysMapRecord* record) {
  const bool ok = inner_.UnmapPhysical(record);
  if (!ok) request_failed_ = true;
  return ok;
}

uint32_t FlashWatch::Load32(uintptr_t address) {
  const uint32_t value = inner_.Load32(address);
  // Each 32-bit data word counts as 4 bytes, so three such loads bring bytes_read to 12.
  if (watching_ && physical_ == bar5_ + kSpiData && command_ == kSpiCmdReadData) {
    bytes_read_ += 4;
    if (on_read) on_read(bytes_read_);
  }
  return value;
}

void FlashWatch::Store32(uintptr_t address, uint32_t value) {
  inner_.Store32(address, value);
  // Stores through any other mapping, or before Watch, are passed on without being followed.
  if (!watching_ || physical_ != bar5_ + kSpiCommand) return;
  command_ = value;
  if (value == kSpiCmdChipErase) half_written_ = true;
  if (value == kSpiCmdReadData) half_written_ = false;
}

}  // namespace ktx::cli
