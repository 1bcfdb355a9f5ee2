// ktx740-mkimage: writes a sample KTX740 header image, for the demo and for trying
// the tool by hand. A developer tool, not part of the product's commands.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/pci.h"
#include "sim/image_builder.h"

namespace {

// Decimal or 0x-hexadecimal, with an optional K or M suffix.
bool ParseAmount(std::string text, uint32_t* value) {
  // A trailing K or M multiplies by 1024 or 1048576, so "32K" gives 32768; strtoull with base 0
  // then reads decimal, 0x-hex or 0-prefixed octal.
  uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
  if (scale != 1) text.pop_back();
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  // strtoull would accept a leading minus and negate the value, so it is rejected here; the scaled
  // result must also fit in 32 bits.
  if (*end != '\0' || text[0] == '-' || number * scale > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(number * scale);
  return true;
}

bool ParseVersion(const std::string& text, uint8_t version[4]) {
  std::istringstream in(text);
  for (int k = 0; k < 4; ++k) {
    unsigned part = 0;
    if (!(in >> part) || part > 255) return false;
    version[k] = static_cast<uint8_t>(part);
    // get() consumes the separator after each of the first three parts.
    if (k < 3 && in.get() != '.') return false;
  }
  return in.peek() == std::char_traits<char>::eof();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes a sample KTX740 header image (header entries, end marker, option-ROM "
      "offset, version, optional option ROM)."};
  std::string out;
  std::string version_text = "1.0.0.0";
  bool option_rom = false;
  bool bare = false;
  bool no_marker = false;
  std::string marker_text = "0x78";
  std::string rom_offset_text = "0x8000";
  std::string rom_size_text = "32K";
  std::string size_text;
  std::string vendor_text;
  app.add_option("OUT", out, "image file to write")->required();
  app.add_option("--version", version_text, "header version A.B.C.D (each 0-255)");
  app.add_flag("--option-rom", option_rom, "put an option ROM at the option-ROM offset");
  app.add_flag("--bare", bare, "a bare option ROM of --rom-size bytes, no header");
  app.add_flag("--no-marker", no_marker, "no end marker: header entries all the way");
  app.add_option("--marker", marker_text, "offset of the end-marker entry (multiple of 8)");
  app.add_option("--rom-offset", rom_offset_text, "option-ROM offset stored in the end marker");
  app.add_option("--rom-size", rom_size_text, "option ROM length");
  app.add_option("--size", size_text, "total image length (padded with 0xFF, or cut)");
  app.add_option("--vendor", vendor_text, "vendor word at offset 2 (default the maker's)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; help returns 0, and every parse error becomes exit
    // status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Every bad option value exits with 2, the same status as a parse error; a failed write exits
  // with 1.
  const auto usage = [](const std::string& what) {
    std::cerr << "ktx740-mkimage: " << what << "\n";
    return 2;
  };
  uint8_t version[4];
  uint32_t marker = 0;
  uint32_t rom_offset = 0;
  uint32_t rom_size = 0;
  uint32_t size = 0;
  uint32_t vendor = ktx::MakerVendorId;
  if (!ParseVersion(version_text, version)) return usage("bad --version '" + version_text + "'");
  // The marker must be a nonzero multiple of 8: the default 0x78 is 120, which is 15 * 8.
  if (!ParseAmount(marker_text, &marker) || marker == 0 || marker % 8 != 0) {
    return usage("bad --marker '" + marker_text + "'");
  }
  if (!ParseAmount(rom_offset_text, &rom_offset))
    return usage("bad --rom-offset '" + rom_offset_text + "'");
  if (!ParseAmount(rom_size_text, &rom_size) || rom_size == 0 || rom_size > (16u << 20)) {
    return usage("bad --rom-size '" + rom_size_text + "'");
  }
  // Size is checked only when --size is given; otherwise Size() is never called and the builder
  // picks the length.
  if (!size_text.empty() && (!ParseAmount(size_text, &size) || size > (16u << 20))) {
    return usage("bad --size '" + size_text + "'");
  }
  if (!vendor_text.empty() && (!ParseAmount(vendor_text, &vendor) || vendor > 0xFFFF)) {
    return usage("bad --vendor '" + vendor_text + "'");
  }
  // Widening to 64 bits keeps a large offset plus size from wrapping below the 16M limit.
  if (option_rom && uint64_t{rom_offset} + rom_size > (16u << 20)) {
    return usage("the option ROM would end beyond 16M");
  }

  std::vector<uint8_t> image;
  // A bare image ignores every header option: version, vendor, marker and offset are parsed but
  // unused.
  if (bare) {
    image = ktx::sim::ImageBuilder::BareOptionRom(rom_size);
  } else {
    ktx::sim::ImageBuilder builder;
    builder.Vendor(static_cast<uint16_t>(vendor))
        .OptionRomOffset(rom_offset)
        .Version(version[0], version[1], version[2], version[3]);
    if (no_marker) {
      builder.NoEndMarker();
    } else {
      builder.EndMarkerAt(marker);
    }
    if (option_rom) builder.OptionRom(rom_size);
    if (!size_text.empty()) builder.Size(size);
    image = builder.Build();
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  file.close();
  // Checking after close() also catches errors raised when the buffered bytes are flushed.
  if (!file) {
    std::cerr << "ktx740-mkimage: cannot write " << out << "\n";
    return 1;
  }
  std::printf("%s: %zu bytes\n", out.c_str(), image.size());
  return 0;
}
