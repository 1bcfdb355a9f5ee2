#include "sim/chip.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include "hw/clock.h"
#include "sim/flash_file.h"

namespace ktx::sim {

namespace {

constexpr uint32_t kWireAddressMask = 0xFFFFFF;  // three address bytes on the wire

// The sectors in the order an erase reaches them: the first half (rounded down) is
// erased as soon as the erase is under way, the rest when it ends. The shuffle is
// written out and draws from mt19937_64, whose output the standard fixes, so a seed
// gives the same order with every compiler and library.
std::vector<uint32_t> EraseOrder(uint32_t sectors, uint64_t seed) {
  std::vector<uint32_t> order(sectors);
  std::iota(order.begin(), order.end(), 0u);
  std::mt19937_64 random(seed);
  for (uint32_t i = sectors; i > 1; --i) std::swap(order[i - 1], order[random() % i]);
  return order;
}

}  // namespace

Chip::Chip(Clock& clock, const ChipOptions& options)
    : clock_(clock), options_(options), contents_(options.size, 0xFF) {}

// The emulated machine stays powered when the program that drove it ends: an erase
// under way runs to its end. Only a cut (cut=N, a killed process) leaves it half done.
Chip::~Chip() {
  if (erasing_) FinishErase();
}

std::unique_ptr<Chip> Chip::Create(Clock& clock, const ChipOptions& options,
                                   const std::vector<uint8_t>& initial, std::string* error) {
  if (options.size == 0) {
    if (error != nullptr) *error = "the flash chip cannot have 0 bytes";
    return nullptr;
  }
  std::unique_ptr<Chip> chip(new Chip(clock, options));
  const size_t n = std::min<size_t>(initial.size(), chip->contents_.size());
  std::copy(initial.begin(), initial.begin() + static_cast<std::ptrdiff_t>(n),
            chip->contents_.begin());
  if (!options.flash_path.empty() && !chip->AttachFile(error)) return nullptr;
  return chip;
}

bool Chip::AttachFile(std::string* error) {
  std::string message;
  file_ = FlashFile::Open(options_.flash_path, &contents_, &message);
  if (!file_ && error != nullptr) *error = message;
  return file_ != nullptr;
}

void Chip::WriteThrough(uint32_t address, uint32_t length) {
  if (!file_ || length == 0) return;
  if (!file_->Write(address, contents_.data() + address, length)) {
    if (file_error_.empty()) file_error_ = "cannot write flash file " + options_.flash_path;
  }
}

std::string Chip::file_error() const {
  if (file_error_.empty() && file_ && !file_->Whole()) {
    return "cannot write flash file " + options_.flash_path;
  }
  return file_error_;
}

bool Chip::Fetch(uint32_t address, uint32_t length) {
  if (!file_ || length == 0) return true;
  if (file_->Read(address, contents_.data() + address, length)) return true;
  if (file_error_.empty()) file_error_ = "cannot read flash file " + options_.flash_path;
  return false;
}

void Chip::FinishErase() {
  erasing_ = false;
  for (uint32_t sector : erase_left_) {
    const auto begin = contents_.begin() + static_cast<std::ptrdiff_t>(sector) * kSectorSize;
    std::fill(begin, begin + kSectorSize, 0xFF);
    WriteThrough(sector * kSectorSize, kSectorSize);
  }
  erase_left_.clear();
}

bool Chip::Busy() { return options_.wip_stuck || clock_.NowUs() < busy_until_us_; }

uint8_t Chip::ReadStatus() {
  Settle();
  DropReadAhead();
  if (!options_.present) return 0xFF;
  const bool cycle = clock_.NowUs() < busy_until_us_;
  uint8_t status = 0;
  if (cycle || options_.wip_stuck) status |= kStatusWip;
  // WEL reads 1 until the cycle it enabled has ended.
  if (wel_ || cycle) status |= kStatusWel;
  return status;
}

void Chip::WriteEnable() {
  Settle();
  DropReadAhead();
  if (!options_.present || Busy()) return;
  wel_ = true;
}

void Chip::ChipErase() {
  Settle();
  DropReadAhead();
  if (!options_.present || Busy() || !wel_) return;
  wel_ = false;
  // The sectors left as they were keep the file's bytes, not what this chip last saw.
  // A file that cannot be read is erased all the same.
  const uint32_t size = static_cast<uint32_t>(contents_.size());
  Fetch(0, size);
  erase_left_ = EraseOrder(size / kSectorSize, options_.erase_seed);
  const auto half = erase_left_.begin() + static_cast<std::ptrdiff_t>(erase_left_.size() / 2);
  for (auto sector = erase_left_.begin(); sector != half; ++sector) {
    const auto begin = contents_.begin() + static_cast<std::ptrdiff_t>(*sector) * kSectorSize;
    std::fill(begin, begin + kSectorSize, 0xFF);
  }
  erase_left_.erase(erase_left_.begin(), half);
  WriteThrough(0, size);
  erasing_ = true;
  busy_until_us_ = clock_.NowUs() + options_.erase_us;
  ++chip_erases_;
  Settle();  // an erase of no time has ended at once
}

uint32_t Chip::ReadData(uint32_t address) {
  Settle();
  if (!options_.present || Busy()) {
    DropReadAhead();
    return 0xFFFFFFFF;
  }
  const uint32_t size = options_.size;
  address &= kWireAddressMask;
  uint32_t word = 0;
  if (file_ == nullptr) {
    for (uint32_t k = 0; k < 4; ++k) {
      word |= static_cast<uint32_t>(contents_[(address + k) % size]) << (8 * k);
    }
    return word;
  }
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = (address + k) % size;
    if (!FromFile(at)) return 0xFFFFFFFF;
    word |= static_cast<uint32_t>(contents_[at]) << (8 * k);
  }
  return word;
}

bool Chip::FromFile(uint32_t at) {
  if (at < ahead_begin_ || at >= ahead_end_) {
    const uint32_t length = std::min(kFileReadAhead, static_cast<uint32_t>(contents_.size()) - at);
    if (!Fetch(at, length)) {
      DropReadAhead();
      return false;
    }
    ahead_end_ = at + length;
  }
  // Served: a later read of this byte goes to the file again.
  ahead_begin_ = at + 1;
  return true;
}

void Chip::PageProgram(uint32_t address, uint32_t word) {
  Settle();
  DropReadAhead();
  if (!options_.present || Busy() || !wel_) return;
  wel_ = false;
  const uint32_t size = options_.size;
  address &= kWireAddressMask;
  const uint32_t page = address & ~(kPageSize - 1);
  // The cells as the file holds them now: programming clears bits of those.
  Fetch(page % size, std::min(kPageSize, size));
  uint32_t low = size;
  uint32_t high = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = (page + ((address + k) & (kPageSize - 1))) % size;
    // A stuck bit belongs to the flash word (four bytes at a multiple of 4).
    const uint8_t stuck = static_cast<uint8_t>(options_.stuck_bits >> (8 * (at & 3)));
    const uint8_t data = static_cast<uint8_t>(word >> (8 * k));
    contents_[at] &= static_cast<uint8_t>(data | stuck);
    low = std::min(low, at);
    high = std::max(high, at);
  }
  WriteThrough(low, high - low + 1);
  busy_until_us_ = clock_.NowUs() + options_.program_word_us;
  ++page_programs_;
}

uint32_t Chip::ReadId() {
  Settle();
  DropReadAhead();
  if (!options_.present || Busy() || !options_.identifies) return 0xFFFFFFFF;
  uint8_t capacity = 0;
  while (capacity < 31 && (1u << capacity) < options_.size) ++capacity;
  return static_cast<uint32_t>(kChipMaker) | static_cast<uint32_t>(kChipMemoryType) << 8 |
         static_cast<uint32_t>(capacity) << 16 | static_cast<uint32_t>(kChipMaker) << 24;
}

void Chip::Ignore(uint8_t /*opcode*/) {
  Settle();
  DropReadAhead();
}

void Chip::SetContents(const std::vector<uint8_t>& bytes) {
  if (erasing_) FinishErase();
  DropReadAhead();
  const size_t n = std::min(bytes.size(), contents_.size());
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), contents_.begin());
  std::fill(contents_.begin() + static_cast<std::ptrdiff_t>(n), contents_.end(), 0xFF);
  WriteThrough(0, static_cast<uint32_t>(contents_.size()));
}

void Chip::ReloadFile() {
  if (!file_) return;
  // One read of the chip's size and one more byte: a file of another size is left
  // alone (it has been cut short or grown under the tool).
  std::ifstream file(std::filesystem::u8path(options_.flash_path), std::ios::binary);
  std::vector<uint8_t> bytes(contents_.size() + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<size_t>(file.gcount()) != contents_.size()) return;
  bytes.pop_back();
  if (bytes != contents_) SetContents(bytes);
}

void Chip::WriteBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (erasing_) FinishErase();
  DropReadAhead();
  if (address >= contents_.size()) return;
  const size_t n = std::min<size_t>(bytes.size(), contents_.size() - address);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
            contents_.begin() + address);
  WriteThrough(address, static_cast<uint32_t>(n));
}

}  // namespace ktx::sim
