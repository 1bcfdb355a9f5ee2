// The controller's SPI engine in its BAR5 window, and the flash operations on it.
#pragma once

#include <cstdint>
#include <string>

namespace ktx {

class Clock;
class HwAccess;
class Surface;
struct ControllerEntry;

// Engine registers, offsets from BAR5.
constexpr uint32_t kSpiCommand = 0xB4;
constexpr uint32_t kSpiAddress = 0xC0;
constexpr uint32_t kSpiData = 0xCC;

// Command words: opcode in bits 31-24, transaction shape in 23-16, 0x80FF below.
constexpr uint32_t kSpiCmdReadStatus = 0x050880FF;
constexpr uint32_t kSpiCmdWriteEnable = 0x060080FF;
constexpr uint32_t kSpiCmdChipErase = 0xC70080FF;
constexpr uint32_t kSpiCmdReadData = 0x03E980FF;
constexpr uint32_t kSpiCmdPageProgram = 0x02E580FF;
// Read Identification: opcode 0x9F, a 4-byte data word read, no address.
constexpr uint32_t kSpiCmdReadId = 0x9FC880FF;

constexpr uint8_t kSpiStatusWip = 0x01;
constexpr uint8_t kSpiStatusWel = 0x02;  // Write Enable Latch
constexpr uint8_t kSpiStatusNoFlash = 0xFF;

// Wait limits, milliseconds.
constexpr uint32_t kSpiReadPreWaitMs = 2000;
constexpr uint32_t kSpiWordWaitMs = 1000;
constexpr uint32_t kSpiLongWaitMs = 3000;
constexpr uint32_t kSpiDotIntervalMs = 3000;
constexpr uint64_t kSpiPollPauseUs = 50;

// Status texts.
inline constexpr char kSpiTextWaitWip[] = "Wait WIP become zero";
inline constexpr char kSpiTextWipTimeout[] = "WIP bit of Flash Status didn't become zero";
inline constexpr char kSpiTextReadWaitFailed[] = "wait wip0 failed in spi_read()";
inline constexpr char kSpiTextReadDataFailed[] = "read data failed in spi_read()";
inline constexpr char kSpiTextUpdating[] = "Updating flash";
inline constexpr char kSpiTextProgramWaitFailed[] = "wait wip0 failed in spi_wait_program_done()";
inline constexpr char kSpiTextProgramDone[] = "Complete flash update.";
// A register write that did not reach the engine (the mapping was refused).
inline constexpr char kSpiTextWaitWriteFailed[] = "register write failed in spi_wait_wip0()";
inline constexpr char kSpiTextWriteEnableFailed[] = "register write failed in spi_write_enable()";
inline constexpr char kSpiTextChipEraseFailed[] = "register write failed in spi_chip_erase()";
inline constexpr char kSpiTextReadWriteFailed[] = "register write failed in spi_read()";
inline constexpr char kSpiTextProgramWriteFailed[] =
    "register write failed in spi_wait_program_done()";
inline constexpr char kSpiTextReadIdWriteFailed[] = "register write failed in spi_read_id()";

// What a flash answers to Read Identification: manufacturer, memory type and
// capacity (2^n bytes), in the order the bytes come off the wire.
struct FlashChipId {
  uint32_t word = 0xFFFFFFFF;  // the data word as read; bits 31-24 are not part of it

  uint8_t manufacturer() const { return static_cast<uint8_t>(word); }
  uint8_t memory_type() const { return static_cast<uint8_t>(word >> 8); }
  uint8_t capacity_code() const { return static_cast<uint8_t>(word >> 16); }
  // A manufacturer that is neither an idle (0xFF) nor a dead (0x00) bus, and a
  // capacity from 64 KiB to the 16 MiB that three address bytes reach.
  bool Plausible() const;
  // Bytes of the chip; 0 unless Plausible().
  uint32_t size() const;
  // "EF4016": the three bytes as they came.
  std::string Text() const;
};
constexpr uint32_t kFlashChipMinBytes = 64 * 1024;
constexpr uint32_t kFlashChipMaxBytes = 16 * 1024 * 1024;

// What the engine's operations tell their caller while they run.
class SpiWatcher {
 public:
  virtual ~SpiWatcher() = default;
  // Before each status poll of spi_wait_wip0 and before each data word spi_read
  // fetches: points at which no transaction is half-sent. The caller may end the
  // operation there by throwing; the engine is left between transactions.
  virtual void SafePoint() {}
  // After each data word spi_read has fetched (4 bytes off the wire, whatever part of
  // them the buffer takes).
  virtual void WordRead() {}
};

// Reaches one controller's engine through its unmasked bar5. Holds no state of its
// own; a second operation must not start on the same controller while one runs.
class SpiController {
 public:
  SpiController(HwAccess& hw, Clock& clock, Surface& surface, const ControllerEntry& entry);
  SpiController(HwAccess& hw, Clock& clock, Surface& surface, uint32_t bar5);

  // Every routine that writes a register fails when a write fails, and sends nothing
  // after it: a data access under a command word that never arrived would run
  // whatever transaction the engine last held.

  // 0xFF (no flash) when the command word cannot be written or the data register
  // cannot be read.
  uint8_t spi_read_status();
  // False, with a status text, when either register write failed; Chip Erase is
  // then not sent and the flash keeps its contents.
  bool spi_write_enable();
  bool spi_chip_erase();  // does not wait
  bool spi_setup_read();
  // Read Identification into *id (all ones when the data register cannot be read).
  // False, with a status text, when the command word cannot be written.
  bool spi_read_id(FlashChipId* id);
  bool spi_setup_program();

  // True once WIP reads 0; false, with the time-out text in the status box, when it
  // is still set at the first poll after `timeout_ms` has passed, or at once, with its
  // own text, when the status command cannot be written. Lets the window process its
  // messages between polls.
  bool spi_wait_wip0(uint32_t timeout_ms);
  // 1 with exactly `length` bytes stored from flash address `start`, 0 when the flash
  // stayed busy, a register write failed or a data word could not be read (buffer
  // then partly written).
  int spi_read(uint8_t* buffer, uint32_t length, uint32_t start);
  // Programs flash addresses start..end-1 from data[start..end-1]; data holds at
  // least `end` bytes. Bytes of a last partial word at or beyond end go out as 0xFF.
  // False when the flash stayed busy or a register write failed; the words before
  // stay programmed.
  // With `skip_erased`, a word whose four bytes are all 0xFF is not sent: on a chip
  // just erased it holds that already, and programming it would change nothing. Such
  // a word still moves the gauge and the dots, so progress goes by address. Only for
  // a chip whose erase has completed; what it holds is proven by a read-back after.
  // `programmed`, when given, counts the words sent.
  // With `first_word_last` and a range from address 0, the word at 0 is programmed
  // after all the others: until the last word is written the flash's first word
  // reads as erased, so a run cut short leaves no header that a reader could take for
  // the new image's. Every other word keeps its place in the order.
  bool spi_wait_program_done(const uint8_t* data, uint32_t end, uint32_t start,
                             bool skip_erased = false, uint32_t* programmed = nullptr,
                             bool first_word_last = false);
  // Spins on the clock's counter for `count` microseconds; never sleeps.
  void delay_us(uint64_t count);

  // Told of the safe points and the words read; null: nobody is. Not owned.
  void set_watcher(SpiWatcher* watcher) { watcher_ = watcher; }

  uint32_t bar5() const { return bar5_; }
  // Where the operations report; the header reader puts its own texts there too.
  Surface& surface() const { return surface_; }

 private:
  // The status byte in *status; false when the command word could not be written.
  bool ReadStatus(uint8_t* status);
  bool WriteRegister(uint32_t offset, uint32_t value);

  HwAccess& hw_;
  Clock& clock_;
  Surface& surface_;
  uint32_t bar5_;
  SpiWatcher* watcher_ = nullptr;
};

}  // namespace ktx
