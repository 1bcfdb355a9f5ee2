// An SPI NOR flash chip as the KTX740's SPI engine sees it: a status register with
// WIP and WEL, Write Enable, Read Status, Read Data, Page Program and Chip Erase, with
// the program and erase cycles timed on a clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/clock.h"

namespace ktx::sim {

class FlashFile;

// SPI NOR opcodes and status bits the chip knows.
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpReadData = 0x03;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpChipErase = 0xC7;
constexpr uint8_t kOpReadId = 0x9F;
constexpr uint8_t kStatusWip = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr uint32_t kPageSize = 256;
// The emulated chip's manufacturer and memory type in its Read Identification answer.
constexpr uint8_t kChipMaker = 0x5E;
constexpr uint8_t kChipMemoryType = 0x40;

// Chip and timing options of one emulated SPI NOR flash.
struct ChipOptions {
  bool present = true;            // false: status and data read 0xFF
  uint32_t size = 512 * 1024;     // bytes; reads wrap at the size
  uint64_t program_word_us = 40;  // WIP time of one Page Program
  uint64_t erase_us = 1500000;    // WIP time of one Chip Erase
  bool wip_stuck = false;         // WIP never clears
  bool identifies = true;         // false: Read Identification leaves the bus idle (all ones)
  uint32_t stuck_bits = 0;        // bits of every word that will not program (stay 1)
  std::string flash_path;         // contents live in this file, written through
  uint64_t erase_seed = 0;        // picks the sectors an interrupted chip erase has erased
};

// The erase granule of the emulated chip: an interrupted chip erase leaves each
// sector either erased or as it was.
constexpr uint32_t kSectorSize = 4096;
// Bytes a run of Read Data commands takes from the flash file at once.
constexpr uint32_t kFileReadAhead = 4096;

class Chip {
 public:
  // A chip holding `initial` from address 0 and 0xFF beyond. With a flash_path the
  // file's contents win when it exists; a missing file is created holding the initial
  // contents. Null with *error set when the file cannot be used, e.g.
  // "flash file x.bin has 1000 bytes, the chip has 524288".
  static std::unique_ptr<Chip> Create(Clock& clock, const ChipOptions& options,
                                      const std::vector<uint8_t>& initial, std::string* error);
  ~Chip();

  // The commands, as the engine delivers them. While WIP is set every command but
  // Read Status is ignored (and reads see an idle bus, all ones), as on real chips.
  uint8_t ReadStatus();
  void WriteEnable();
  // Needs WEL; every byte is 0xFF once erase_us have passed. Until then the erase is
  // under way: the cells (and the flash file) hold a random half of the chip's
  // sectors erased and the rest as they were, which is what a power cut in that time
  // leaves behind (the half is drawn from erase_seed, the same for every run); the
  // rest are erased when the time has passed, or when the chip goes (the program
  // that drove it ended, its machine did not), and a byte another process wrote into
  // an erased sector meanwhile stays. WEL reads 1 until the erase or program cycle
  // that took it has ended.
  void ChipErase();
  // Four bytes from `address` (24 bits on the wire), lowest address in bits 7-0,
  // wrapping at the chip size. With a flash file the bytes are the file's: another
  // process may have written it. A run of reads at rising addresses takes its bytes
  // from one read of the file ahead (kFileReadAhead); any other command, and a read
  // at or below an address read before, goes to the file again. A file that cannot
  // be read gives all ones (file_error says why).
  uint32_t ReadData(uint32_t address);
  // Needs WEL; new = old AND data, wrapping within the 256-byte page like real chips.
  // With a flash file, old is the file's.
  void PageProgram(uint32_t address, uint32_t word);
  // Manufacturer, memory type and capacity (log2 of the size) in bits 7-0, 15-8 and
  // 23-16, the manufacturer again in 31-24 (the answer repeats while clocked).
  uint32_t ReadId();
  // Opcodes the chip does not know are ignored.
  void Ignore(uint8_t opcode);

  // An erase whose time has passed on the clock has ended: its cells are all 0xFF.
  // Every command settles first; the machine settles its chips before a power cut.
  void Settle() {
    if (erasing_ && clock_.NowUs() >= busy_until_us_) FinishErase();
  }

  // For tests: the contents and switches, without timing. Changes are written through;
  // one made while an erase is under way ends the erase's change of the cells first
  // (WIP stays set for the erase's time). The contents are the last this chip read or
  // wrote of the flash file.
  const std::vector<uint8_t>& contents() {
    Settle();
    return contents_;
  }
  // The whole contents: `bytes` from address 0, 0xFF beyond (longer input is cut).
  void SetContents(const std::vector<uint8_t>& bytes);
  void WriteBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  // Takes the contents from the flash file again: another process may have written it
  // since this chip read it. A file that can't be read whole is left alone.
  void ReloadFile();
  const ChipOptions& options() const { return options_; }
  void set_present(bool present) { options_.present = present; }
  void set_wip_stuck(bool stuck) { options_.wip_stuck = stuck; }
  void set_identifies(bool identifies) { options_.identifies = identifies; }
  void set_stuck_bits(uint32_t mask) { options_.stuck_bits = mask; }
  bool Busy();
  bool write_enabled() const { return wel_; }
  int page_programs() const { return page_programs_; }  // accepted ones
  int chip_erases() const { return chip_erases_; }
  // Empty unless a write-through to the flash file failed, or the file no longer has
  // the chip's size.
  std::string file_error() const;

 private:
  Chip(Clock& clock, const ChipOptions& options);
  bool AttachFile(std::string* error);
  void WriteThrough(uint32_t address, uint32_t length);
  // Takes contents_[address, address + length) from the flash file; false (and
  // file_error_ set) when the file cannot give them.
  bool Fetch(uint32_t address, uint32_t length);
  // Makes contents_[at] the file's byte for a Read Data: from the bytes read ahead, or
  // from a new read of the file ahead of `at`. False when the file cannot give it.
  bool FromFile(uint32_t at);
  // Forgets the bytes read ahead from the file: the next read goes to the file.
  void DropReadAhead() { ahead_begin_ = ahead_end_ = 0; }
  // Ends the erase under way: the sectors it had not reached yet become 0xFF.
  void FinishErase();

  Clock& clock_;
  ChipOptions options_;
  std::vector<uint8_t> contents_;
  std::unique_ptr<FlashFile> file_;
  uint64_t busy_until_us_ = 0;
  bool erasing_ = false;              // a chip erase under way: the cells hold half erased sectors
  std::vector<uint32_t> erase_left_;  // the sectors it erases when it ends
  // contents_[ahead_begin_, ahead_end_) was read from the file by the run of Read Data
  // commands under way and not served yet.
  uint32_t ahead_begin_ = 0;
  uint32_t ahead_end_ = 0;
  bool wel_ = false;
  int page_programs_ = 0;
  int chip_erases_ = 0;
  std::string file_error_;
};

}  // namespace ktx::sim
