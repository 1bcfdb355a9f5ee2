/*
 * Checks Build's layouts against a table of builders, each with its expected length, end-marker
 * offsets, option-ROM offset and version bytes. It then checks an option ROM's header bytes and
 * checksum, a raw patch, and BareOptionRom for a normal and a one-byte length.
 */
#include "sim/image_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/pci.h"

namespace ktx::sim {
namespace {

// Little-endian, as Build writes its 32-bit values.
uint32_t Le32(const std::vector<uint8_t>& image, size_t at) {
  return image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
         static_cast<uint32_t>(image[at + 3]) << 24;
}

// Offsets of the entries after the first whose byte 3 has the end-marker flag.
std::vector<size_t> Markers(const std::vector<uint8_t>& image) {
  std::vector<size_t> out;
  // Stops only where byte 3 no longer exists, so a marker entry cut after its first 4 bytes is
  // still found.
  for (size_t at = 8; at + 4 <= image.size(); at += 8) {
    if (image[at + 3] & 0x08) out.push_back(at);
  }
  return out;
}

TEST(ImageBuilderTest, Layouts) {
  struct Case {
    const char* what;
    ImageBuilder builder;
    size_t size;
    std::vector<size_t> markers;   // the first one is the end marker
    uint32_t rom_offset;           // at marker + 4
    std::vector<uint8_t> version;  // at marker + 8, when there is a marker
  };
  // The option-ROM case reads the ROM's first bytes at marker + 8: 0x55, 0xAA, one 512-byte block,
  // then pattern byte 3 * 7 + 3 = 0x18. The cut-short case ends at 0x3FC, short of the 0x404 the
  // marker would need.
  const Case cases[] = {
      {"defaults", ImageBuilder(), 0x84, {0x78}, 0x1000, {1, 0, 0, 0}},
      {"marker, version, padding",
       ImageBuilder().EndMarkerAt(0x1F8).OptionRomOffset(0x400).Version(1, 2, 10, 255).Size(0x800),
       0x800,
       {0x1F8, 0x200},
       0x400,
       {1, 2, 10, 255}},  // padding 0xFF flags every entry
      {"option ROM right after the marker entry",
       ImageBuilder().EndMarkerAt(0x1F8).OptionRomOffset(0x200).OptionRom(0x200),
       0x400,
       {0x1F8},
       0x200,
       {0x55, 0xAA, 1, 0x18}},
      {"marker as the last entry of a block",
       ImageBuilder().EndMarkerAt(0x3F8).Version(0, 0, 0, 0).Fill(0),
       0x404,
       {0x3F8},
       0x1000,
       {0, 0, 0, 0}},
      {"no end marker", ImageBuilder().NoEndMarker().Size(0x800), 0x800, {}, 0, {}},
      {"cut short", ImageBuilder().EndMarkerAt(0x3F8).Size(0x3FC), 0x3FC, {0x3F8}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> image = c.builder.Build();
    ASSERT_EQ(image.size(), c.size);
    EXPECT_FALSE(image[0] == 0x55 && image[1] == 0xAA);
    EXPECT_EQ(image[2] | image[3] << 8, MakerVendorId);
    const std::vector<size_t> markers = Markers(image);
    // Only a prefix is compared: 0xFF padding past marker + 12 sets the flag in every later entry,
    // as the second case lists.
    ASSERT_GE(markers.size(), c.markers.size());
    for (size_t i = 0; i < c.markers.size(); ++i) EXPECT_EQ(markers[i], c.markers[i]);
    // With no marker, fillers cover the whole image, and their byte 3 of 0x01 leaves no flag.
    if (c.markers.empty()) {
      EXPECT_TRUE(markers.empty());
      continue;
    }
    // An empty version marks a case whose option-ROM offset and version were cut off.
    if (c.version.empty()) continue;
    const size_t m = c.markers[0];
    EXPECT_EQ(Le32(image, m + 4), c.rom_offset);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + m + 8, image.begin() + m + 12), c.version);
  }
}

TEST(ImageBuilderTest, OptionRomAndPatches) {
  const std::vector<uint8_t> image = ImageBuilder()
                                         .Vendor(0x1234)
                                         .OptionRomOffset(0x800)
                                         .OptionRom(0x600)
                                         .Set(0x10, {0xAB})
                                         .Build();
  // 0x800 + 0x600 = 0xE00, longer than the default marker's 0x84.
  ASSERT_EQ(image.size(), 0xE00u);
  EXPECT_EQ(image[2] | image[3] << 8, 0x1234);
  EXPECT_EQ(image[0x10], 0xAB);
  EXPECT_EQ(image[0x800], 0x55);
  EXPECT_EQ(image[0x801], 0xAA);
  EXPECT_EQ(image[0x802], 3) << "512-byte blocks";
  uint8_t sum = 0;
  // Sums the whole ROM, its checksum byte included.
  for (size_t at = 0x800; at < 0xE00; ++at) sum = static_cast<uint8_t>(sum + image[at]);
  EXPECT_EQ(sum, 0) << "option ROM checksum";

  const std::vector<uint8_t> bare = ImageBuilder::BareOptionRom(0x400);
  ASSERT_EQ(bare.size(), 0x400u);
  EXPECT_EQ(bare[0], 0x55);
  EXPECT_EQ(bare[1], 0xAA);
  // A one-byte ROM holds only the first signature byte.
  EXPECT_EQ(ImageBuilder::BareOptionRom(1), std::vector<uint8_t>{0x55});
}

}  // namespace
}  // namespace ktx::sim
