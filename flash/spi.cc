#include "flash/spi.h"

#include <cstdio>

#include "flash/controller.h"
#include "flash/surface.h"
#include "hw/clock.h"
#include "hw/hw_access.h"

namespace ktx {

bool FlashChipId::Plausible() const {
  const uint8_t maker = manufacturer();
  const uint8_t code = capacity_code();
  return maker != 0x00 && maker != 0xFF && code >= 16 && code <= 24;
}

uint32_t FlashChipId::size() const { return Plausible() ? 1u << capacity_code() : 0; }

std::string FlashChipId::Text() const {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", manufacturer(), memory_type(), capacity_code());
  return text;
}

SpiController::SpiController(HwAccess& hw, Clock& clock, Surface& surface,
                             const ControllerEntry& entry)
    : SpiController(hw, clock, surface, entry.bar5) {}

SpiController::SpiController(HwAccess& hw, Clock& clock, Surface& surface, uint32_t bar5)
    : hw_(hw), clock_(clock), surface_(surface), bar5_(bar5) {}

bool SpiController::WriteRegister(uint32_t offset, uint32_t value) {
  return hw_.SetPhyMem(bar5_ + offset, value);
}

bool SpiController::ReadStatus(uint8_t* status) {
  *status = kSpiStatusNoFlash;
  if (!WriteRegister(kSpiCommand, kSpiCmdReadStatus)) return false;
  uint32_t value = 0;
  if (hw_.GetPhyMem(bar5_ + kSpiData, &value)) *status = static_cast<uint8_t>(value);
  return true;
}

uint8_t SpiController::spi_read_status() {
  uint8_t status = kSpiStatusNoFlash;
  ReadStatus(&status);
  return status;
}

bool SpiController::spi_write_enable() {
  if (!WriteRegister(kSpiCommand, kSpiCmdWriteEnable) || !WriteRegister(kSpiData, 0)) {
    surface_.SetStatus(kSpiTextWriteEnableFailed);
    return false;
  }
  return true;
}

bool SpiController::spi_chip_erase() {
  if (!WriteRegister(kSpiCommand, kSpiCmdChipErase) || !WriteRegister(kSpiData, 0)) {
    surface_.SetStatus(kSpiTextChipEraseFailed);
    return false;
  }
  return true;
}

bool SpiController::spi_read_id(FlashChipId* id) {
  id->word = 0xFFFFFFFF;
  if (!WriteRegister(kSpiCommand, kSpiCmdReadId)) {
    surface_.SetStatus(kSpiTextReadIdWriteFailed);
    return false;
  }
  uint32_t value = 0;
  if (hw_.GetPhyMem(bar5_ + kSpiData, &value)) id->word = value;
  return true;
}

bool SpiController::spi_setup_read() { return WriteRegister(kSpiCommand, kSpiCmdReadData); }

bool SpiController::spi_setup_program() { return WriteRegister(kSpiCommand, kSpiCmdPageProgram); }

bool SpiController::spi_wait_wip0(uint32_t timeout_ms) {
  // Unsigned differences from the start tick stay right across the tick's wrap.
  const uint32_t start = clock_.TickMs();
  uint32_t last_dot = 0;
  if (timeout_ms > kSpiLongWaitMs) surface_.SetStatus(kSpiTextWaitWip);
  for (;;) {
    if (watcher_ != nullptr) watcher_->SafePoint();
    uint8_t status = kSpiStatusNoFlash;
    if (!ReadStatus(&status)) {
      surface_.SetStatus(kSpiTextWaitWriteFailed);
      return false;
    }
    if ((status & kSpiStatusWip) == 0) return true;
    const uint32_t now = clock_.TickMs() - start;
    if (now - last_dot >= kSpiDotIntervalMs) {
      surface_.AppendStatus(".");
      last_dot = now;
    }
    if (now > timeout_ms) {
      surface_.SetStatus(kSpiTextWipTimeout);
      return false;
    }
    delay_us(kSpiPollPauseUs);
    surface_.ProcessMessages();
  }
}

int SpiController::spi_read(uint8_t* buffer, uint32_t length, uint32_t start) {
  if (!spi_wait_wip0(kSpiReadPreWaitMs)) {
    surface_.SetStatus(kSpiTextReadWaitFailed);
    return 0;
  }
  if (!spi_setup_read()) {
    surface_.SetStatus(kSpiTextReadWriteFailed);
    return 0;
  }
  // Counted by offset rather than by address, so a range that runs past address
  // 0xFFFFFFFF is still read in full (its addresses wrap like the register's 32 bits)
  // instead of ending the loop at once with nothing stored.
  for (uint32_t done = 0; done < length;) {
    if (watcher_ != nullptr) watcher_->SafePoint();
    // A data read after a lost address write would return the wrong word.
    if (!WriteRegister(kSpiAddress, start + done)) {
      surface_.SetStatus(kSpiTextReadWriteFailed);
      return 0;
    }
    uint32_t word = 0;
    if (!hw_.GetPhyMem(bar5_ + kSpiData, &word)) {
      surface_.SetStatus(kSpiTextReadDataFailed);
      return 0;
    }
    if (watcher_ != nullptr) watcher_->WordRead();
    const uint32_t count = length - done < 4 ? length - done : 4;
    for (uint32_t k = 0; k < count; ++k) buffer[done + k] = static_cast<uint8_t>(word >> (8 * k));
    done += count;
  }
  return 1;
}

bool SpiController::spi_wait_program_done(const uint8_t* data, uint32_t end, uint32_t start,
                                          bool skip_erased, uint32_t* programmed,
                                          bool first_word_last) {
  // An end below 10 gives step 0: such a short range shows no dots.
  const uint32_t step = end / 10;
  uint32_t last_tenth = step != 0 ? start / step : 0;
  surface_.SetStatus(kSpiTextUpdating);
  // The word at `i`; bytes at or beyond end are not the caller's: they go out as 0xFF,
  // which a program cycle leaves as it was.
  const auto word_at = [data, end](uint32_t i) {
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t byte = end - i > k ? data[i + k] : 0xFFu;
      word |= byte << (8 * k);
    }
    return word;
  };
  const auto program = [&](uint32_t i) {
    const uint32_t word = word_at(i);
    if (skip_erased && word == 0xFFFFFFFFu) return true;
    if (!spi_wait_wip0(kSpiWordWaitMs)) {
      surface_.SetStatus(kSpiTextProgramWaitFailed);
      return false;
    }
    // The data write goes out only when everything before it arrived: under a lost
    // address it would program the word at the engine's last address.
    if (!spi_write_enable() || !spi_setup_program() || !WriteRegister(kSpiAddress, i) ||
        !WriteRegister(kSpiData, word)) {
      surface_.SetStatus(kSpiTextProgramWriteFailed);
      return false;
    }
    if (programmed != nullptr) ++*programmed;
    return true;
  };
  const bool deferred = first_word_last && start == 0 && end > 4;
  // 64-bit so that the step past a word near 0xFFFFFFFC cannot wrap back below end.
  for (uint64_t next = deferred ? 4 : start; next < end; next += 4) {
    const uint32_t i = static_cast<uint32_t>(next);
    if (!program(i)) return false;
    if (step != 0 && i / step != last_tenth) {
      surface_.AppendStatus(".");
      last_tenth = i / step;
    }
    const uint32_t percent = (i - start + 1) * 100u / (end - start);
    surface_.SetGauge(static_cast<int>(percent));
    surface_.ProcessMessages();
  }
  if (deferred && !program(0)) return false;
  surface_.SetGauge(100);
  surface_.SetStatus(kSpiTextProgramDone);
  return true;
}

void SpiController::delay_us(uint64_t count) {
  const int64_t frequency = clock_.CounterFrequency();
  const int64_t now = clock_.CounterNow();
  const uint64_t ticks = static_cast<uint64_t>(frequency) * count / 1000000u;
  // Added in unsigned arithmetic: the counter may sit anywhere in its range, and a
  // signed overflow would be undefined.
  const int64_t target = static_cast<int64_t>(static_cast<uint64_t>(now) + ticks);
  while (clock_.CounterNow() < target) {
  }
}

}  // namespace ktx
