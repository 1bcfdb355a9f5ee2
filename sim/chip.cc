#include "sim/chip.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "hw/clock.h"
#include "sim/flash_file.h"

namespace ktx::sim {

namespace {

constexpr uint32_t kWireAddressMask = 0xFFFFFF;  // three address bytes on the wire

}  // namespace

Chip::Chip(Clock& clock, const ChipOptions& options)
    : clock_(clock), options_(options), contents_(options.size, 0xFF) {}

Chip::~Chip() = default;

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
    file_error_ = "cannot write flash file " + options_.flash_path;
  }
}

std::string Chip::file_error() const {
  if (file_error_.empty() && file_ && !file_->Whole()) {
    return "cannot write flash file " + options_.flash_path;
  }
  return file_error_;
}

bool Chip::Busy() { return options_.wip_stuck || clock_.NowUs() < busy_until_us_; }

uint8_t Chip::ReadStatus() {
  if (!options_.present) return 0xFF;
  const bool cycle = clock_.NowUs() < busy_until_us_;
  uint8_t status = 0;
  if (cycle || options_.wip_stuck) status |= kStatusWip;
  // WEL reads 1 until the cycle it enabled has ended.
  if (wel_ || cycle) status |= kStatusWel;
  return status;
}

void Chip::WriteEnable() {
  if (!options_.present || Busy()) return;
  wel_ = true;
}

void Chip::ChipErase() {
  if (!options_.present || Busy() || !wel_) return;
  wel_ = false;
  std::fill(contents_.begin(), contents_.end(), 0xFF);
  WriteThrough(0, static_cast<uint32_t>(contents_.size()));
  busy_until_us_ = clock_.NowUs() + options_.erase_us;
  ++chip_erases_;
}

uint32_t Chip::ReadData(uint32_t address) {
  if (!options_.present || Busy()) return 0xFFFFFFFF;
  const uint32_t size = options_.size;
  address &= kWireAddressMask;
  uint32_t word = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    word |= static_cast<uint32_t>(contents_[(address + k) % size]) << (8 * k);
  }
  return word;
}

void Chip::PageProgram(uint32_t address, uint32_t word) {
  if (!options_.present || Busy() || !wel_) return;
  wel_ = false;
  const uint32_t size = options_.size;
  address &= kWireAddressMask;
  const uint32_t page = address & ~(kPageSize - 1);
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
  if (!options_.present || Busy() || !options_.identifies) return 0xFFFFFFFF;
  uint8_t capacity = 0;
  while (capacity < 31 && (1u << capacity) < options_.size) ++capacity;
  return static_cast<uint32_t>(kChipMaker) | static_cast<uint32_t>(kChipMemoryType) << 8 |
         static_cast<uint32_t>(capacity) << 16 | static_cast<uint32_t>(kChipMaker) << 24;
}

void Chip::Ignore(uint8_t /*opcode*/) {}

void Chip::SetContents(const std::vector<uint8_t>& bytes) {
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
  if (address >= contents_.size()) return;
  const size_t n = std::min<size_t>(bytes.size(), contents_.size() - address);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
            contents_.begin() + address);
  WriteThrough(address, static_cast<uint32_t>(n));
}

}  // namespace ktx::sim
