/*
 * Lays out header images in one buffer. Build sizes the buffer from the end marker, the option ROM
 * and the raw patches, and fills it with the padding byte. It then writes the filler entries up to
 * the marker (skipping those that overlap the option ROM), the first entry, the marker entry, the
 * option ROM and last the patches, so each later step overwrites the earlier ones. The setters
 * only store a value and return the builder for chaining; nothing is checked until Build.
 */
#include "sim/image_builder.h"

#include <algorithm>

#include "hw/pci.h"

namespace ktx::sim {

namespace {

constexpr uint32_t kEntrySize = 8;
constexpr uint8_t kEndMarkerFlag = 0x08;
constexpr uint8_t kFillerFlags = 0x01;  // byte 3 of a filler entry: never the end marker
constexpr uint32_t kRomBlock = 512;

// Little-endian: byte `at` gets the low byte of the value.
void Put32(std::vector<uint8_t>& image, uint32_t at, uint32_t value) {
  for (uint32_t k = 0; k < 4; ++k) image[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

// A filler entry: a register address and value, as the controller's init table has.
void PutFiller(std::vector<uint8_t>& image, uint32_t at) {
  // Each filler entry carries its own index. The entry at 0x18 has index 3 and holds 03 00 10 01
  // 03 03 03 03; byte 3 stays 0x01, so no filler ever has the end-marker bit.
  const uint32_t index = at / kEntrySize;
  image[at] = static_cast<uint8_t>(index);
  image[at + 1] = static_cast<uint8_t>(index >> 8);
  image[at + 2] = 0x10;
  image[at + 3] = kFillerFlags;
  Put32(image, at + 4, index * 0x01010101u);
}

void PutOptionRom(std::vector<uint8_t>& image, uint32_t at, uint32_t length) {
  // The body is a counting pattern (k * 7 + 3) rather than one repeated byte; the signature, block
  // count and checksum are written over it, each only when the ROM is long enough to hold it.
  for (uint32_t k = 0; k < length; ++k) image[at + k] = static_cast<uint8_t>(k * 7 + 3);
  image[at] = 0x55;
  if (length > 1) image[at + 1] = 0xAA;
  // Blocks round up: 0x600 bytes give 3, 0x200 give 1.
  if (length > 2) image[at + 2] = static_cast<uint8_t>((length + kRomBlock - 1) / kRomBlock);
  if (length > 3) {
    uint8_t sum = 0;
    // The last byte makes the sum of all `length` bytes 0 modulo 256.
    for (uint32_t k = 0; k + 1 < length; ++k) sum = static_cast<uint8_t>(sum + image[at + k]);
    image[at + length - 1] = static_cast<uint8_t>(0x100 - sum);
  }
}

}  // namespace

ImageBuilder::ImageBuilder() : vendor_(MakerVendorId) {}

ImageBuilder& ImageBuilder::Vendor(uint16_t vendor) {
  vendor_ = vendor;
  return *this;
}

ImageBuilder& ImageBuilder::EndMarkerAt(uint32_t offset) {
  marker_ = offset;
  return *this;
}

ImageBuilder& ImageBuilder::NoEndMarker() {
  marker_.reset();
  return *this;
}

ImageBuilder& ImageBuilder::OptionRomOffset(uint32_t offset) {
  option_rom_offset_ = offset;
  return *this;
}

ImageBuilder& ImageBuilder::Version(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  version_[0] = a;
  version_[1] = b;
  version_[2] = c;
  version_[3] = d;
  return *this;
}

ImageBuilder& ImageBuilder::OptionRom(uint32_t length) {
  option_rom_length_ = length;
  return *this;
}

ImageBuilder& ImageBuilder::Size(uint32_t size) {
  size_ = size;
  return *this;
}

ImageBuilder& ImageBuilder::Fill(uint8_t byte) {
  fill_ = byte;
  return *this;
}

ImageBuilder& ImageBuilder::Set(uint32_t offset, std::vector<uint8_t> bytes) {
  patches_.emplace_back(offset, std::move(bytes));
  return *this;
}

std::vector<uint8_t> ImageBuilder::Build() const {
  // Everything is laid out in a buffer long enough for all of it, then cut or padded.
  uint64_t needed = kEntrySize;
  // The marker entry needs 8 bytes plus the 4 version bytes behind it, so the default marker at
  // 0x78 alone gives 0x84.
  if (marker_) needed = std::max<uint64_t>(needed, uint64_t{*marker_} + 12);
  if (option_rom_length_ > 0) {
    needed = std::max<uint64_t>(needed, uint64_t{option_rom_offset_} + option_rom_length_);
  }
  for (const auto& patch : patches_) {
    needed = std::max<uint64_t>(needed, uint64_t{patch.first} + patch.second.size());
  }
  const uint64_t length = size_ ? *size_ : needed;
  // The buffer holds everything even when Size asks for less; the cut comes at the very end, so a
  // cut image keeps every byte before the cut as the longer image would have it.
  std::vector<uint8_t> image(static_cast<size_t>(std::max(needed, length)), fill_);

  // Without a marker, filler entries run to the last whole entry of the buffer.
  const uint32_t entries_end =
      marker_ ? *marker_ : static_cast<uint32_t>(image.size() / kEntrySize * kEntrySize);
  const uint32_t rom_begin = option_rom_length_ > 0 ? option_rom_offset_ : 0;
  const uint32_t rom_end = option_rom_length_ > 0 ? option_rom_offset_ + option_rom_length_ : 0;
  for (uint32_t at = kEntrySize; at + kEntrySize <= entries_end; at += kEntrySize) {
    // With no option ROM both bounds are 0, so no entry is skipped.
    if (at + kEntrySize > rom_begin && at < rom_end) continue;
    PutFiller(image, at);
  }
  image[0] = 0x4B;  // anything but the option-ROM signature
  image[1] = 0x54;
  image[2] = static_cast<uint8_t>(vendor_);
  image[3] = static_cast<uint8_t>(vendor_ >> 8);
  // The count of entries before the marker: 0x78 / 8 = 15 by default.
  Put32(image, 4, entries_end / kEntrySize);
  if (marker_) {
    const uint32_t m = *marker_;
    std::fill(image.begin() + m, image.begin() + m + 4, 0);
    image[m + 3] = kEndMarkerFlag;
    Put32(image, m + 4, option_rom_offset_);
    std::copy(version_, version_ + 4, image.begin() + m + 8);
  }
  // Written after the marker entry, so a ROM placed over the marker wins.
  if (option_rom_length_ > 0) PutOptionRom(image, option_rom_offset_, option_rom_length_);
  // Patches go last and in the order they were set, so a later Set at the same offset wins.
  for (const auto& patch : patches_) {
    std::copy(patch.second.begin(), patch.second.end(), image.begin() + patch.first);
  }
  image.resize(static_cast<size_t>(length));
  return image;
}

std::vector<uint8_t> ImageBuilder::BareOptionRom(uint32_t length) {
  std::vector<uint8_t> image(length, 0);
  if (length > 0) PutOptionRom(image, 0, length);
  return image;
}

}  // namespace ktx::sim
