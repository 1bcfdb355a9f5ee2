// The header image: entries, end marker, option-ROM offset and version, read from a
// file or from a controller's flash.
#pragma once

#include <cstdint>
#include <string>

namespace ktx {

class Clock;
class HwAccess;
class SpiController;
class Surface;
struct ControllerList;

enum HeaderOutcome {
  HeaderVersionFound = 0,
  HeaderMissing = 1,
  HeaderVersionMissing = 2,
};

constexpr uint16_t kOptionRomSignature = 0xAA55;
constexpr uint32_t kHeaderEntrySize = 8;
constexpr uint32_t kHeaderBlockSize = 0x400;
constexpr uint32_t kHeaderFlashSearchLimit = 0x100000;
constexpr uint8_t kHeaderEndMarkerFlag = 0x08;

// True with *version set when the image holds a version. *hasOptionRom becomes 1 when
// an option ROM is found, 0 when the option-ROM offset lies beyond the image, and is
// otherwise left alone. Never reads outside image[0..length).
bool parse_header_version(const uint8_t* image, uint32_t length, std::string* version,
                          uint8_t* hasOptionRom);

bool read_flash_header_version(SpiController& spi, std::string* version, uint8_t* hasOptionRom,
                               HeaderOutcome* outcome);

// 1 for a usable image file (bare option ROM, or a header with the maker's vendor
// word), 0 otherwise. `path` is the file box's text, unchanged.
int LoadHeaderFile(Surface& surface, const std::string& path, bool clearStatus);

// Fills the flash-side boxes for controller `index` of the last listing.
void ShowFlashHeader(HwAccess& hw, Clock& clock, Surface& surface, const ControllerList& list,
                     int index);

}  // namespace ktx
