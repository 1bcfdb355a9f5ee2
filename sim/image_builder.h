// Builds header images for tests, the emulated machine's default flash and the
// developer tool ktx740-mkimage: 8-byte header entries, an end marker with the
// option-ROM offset and the version behind it, an optional option ROM, padding.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ktx::sim {

class ImageBuilder {
 public:
  // Defaults: vendor word MakerVendorId, end marker at 0x78, option-ROM offset 0x1000
  // with no option ROM there, version 01.00.00.00, padding 0xFF, the image just long
  // enough for what it holds.
  ImageBuilder();

  // The word at offset 2 (the first entry's second word).
  ImageBuilder& Vendor(uint16_t vendor);
  // The end-marker entry (byte 3 bit 0x08) at `offset`, a multiple of 8 above 0. The
  // entries before it are filler entries without the flag.
  ImageBuilder& EndMarkerAt(uint32_t offset);
  // No end marker: filler entries over the whole image, outside the option ROM.
  ImageBuilder& NoEndMarker();
  // The 4-byte value at end marker + 4.
  ImageBuilder& OptionRomOffset(uint32_t offset);
  // The four bytes at end marker + 8, in order of offset.
  ImageBuilder& Version(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // An option ROM of `length` bytes (0x55 0xAA, size in 512-byte blocks, checksum)
  // at the option-ROM offset.
  ImageBuilder& OptionRom(uint32_t length);
  // The total length: padding up to it, or the image cut there.
  ImageBuilder& Size(uint32_t size);
  ImageBuilder& Fill(uint8_t byte);
  // Raw bytes written last, over whatever the image holds there (grows the image).
  ImageBuilder& Set(uint32_t offset, std::vector<uint8_t> bytes);

  std::vector<uint8_t> Build() const;

  // A bare option ROM of `length` bytes: starts with 0x55 0xAA.
  static std::vector<uint8_t> BareOptionRom(uint32_t length);

 private:
  uint16_t vendor_;
  std::optional<uint32_t> marker_ = 0x78;
  uint32_t option_rom_offset_ = 0x1000;
  uint8_t version_[4] = {1, 0, 0, 0};
  uint32_t option_rom_length_ = 0;
  std::optional<uint32_t> size_;
  uint8_t fill_ = 0xFF;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches_;
};

}  // namespace ktx::sim
