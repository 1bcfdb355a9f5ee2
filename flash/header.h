// The header image: entries, end marker, option-ROM offset and version, read from a
// file or from a controller's flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktx {

class Clock;
class HwAccess;
class SpiController;
class SpiWatcher;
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

// Image layout: offsets from the image start, or from an entry.
constexpr uint32_t kHeaderVendorOffset = 2;    // vendor word of the first entry
constexpr uint32_t kHeaderFlagsOffset = 3;     // flags byte of an entry
constexpr uint32_t kHeaderRomOffsetField = 4;  // end marker: option-ROM offset, 32 bits
constexpr uint32_t kHeaderVersionField = 8;    // end marker: the version follows the entry
constexpr uint32_t kHeaderVersionSize = 4;
constexpr uint32_t kHeaderVersionAlign = 0x200;  // an option ROM there leaves no version
// A file must hold the signature word and the vendor word to be classified.
constexpr uint32_t kHeaderMinFileSize = 4;

// Box and status texts.
inline constexpr char kHeaderTextNoHeader[] = "No Header";
inline constexpr char kHeaderTextVersionNotFound[] = "Version not found";
inline constexpr char kHeaderTextYes[] = "Yes";
inline constexpr char kHeaderTextNo[] = "No";
inline constexpr char kHeaderTextNoVersion[] = "KTX740 header error: No Version in Header\n";
inline constexpr char kHeaderTextUnreadable[] =
    "KTX740 header error: unable to read header version!";
inline constexpr char kHeaderTextUnreadable2[] =
    "KTX740 header error: unable to read header version 2!";
inline constexpr char kHeaderTextUnreadable3[] =
    "KTX740 header error: unable to read header version 3!";
inline constexpr char kHeaderTextOpenError[] = "Open Header BIN File Error!!";
inline constexpr char kHeaderTextAllocError[] = "Allocate Header buffer Error!!";
inline constexpr char kHeaderTextBadFormat[] = "The file's format is incorrect";

// True with *version set when the image holds a version. *hasOptionRom becomes 1 when
// an option ROM is found, 0 when the option-ROM offset lies beyond the image, and is
// otherwise left alone. Never reads outside image[0..length). *versionAbsent, when
// given, becomes true when a header was found without a usable version: the caller
// then prints kHeaderTextNoVersion.
bool parse_header_version(const uint8_t* image, uint32_t length, std::string* version,
                          uint8_t* hasOptionRom, bool* versionAbsent = nullptr);

// What a header image file holds, as LoadHeaderFile shows it.
struct HeaderFileInfo {
  bool usable = false;  // a bare option ROM, or a header with the maker's vendor word
  std::string version;  // "Bin Header Ver." text; empty when not usable
  uint8_t hasOptionRom = 0;
  bool versionAbsent = false;  // a header without a usable version (see parse_header_version)
};

// Classifies a whole file held in memory: bare option ROM first, then the vendor
// word. A file shorter than 4 bytes is not usable. Never reads outside image[0..length).
HeaderFileInfo ClassifyHeaderFile(const uint8_t* image, uint32_t length);

// Searches the first 1 MiB of the flash block by block. True exactly when *outcome is
// HeaderVersionFound; *hasOptionRom is only ever set to 1. A version that is absent is
// printed (kHeaderTextNoVersion) through the engine's surface.
bool read_flash_header_version(SpiController& spi, std::string* version, uint8_t* hasOptionRom,
                               HeaderOutcome* outcome);

// A stretch of flash addresses. `address` is what the engine's address register is
// given; the chip sees it modulo its size.
struct FlashSpan {
  uint32_t address;
  uint32_t size;
};

// What read_flash_header_version reads besides its blocks when the flash holds
// `image` followed by erased bytes (0xFF): the option-ROM signature at the offset the
// end marker names and, when the marker is its block's last entry, the version that
// opens the next block. Empty when the search ends without an end marker (a bare
// option ROM, another vendor word, none in the first 1 MiB).
std::vector<FlashSpan> FlashHeaderProbes(const uint8_t* image, uint32_t length);

// 1 for a usable image file (bare option ROM, or a header with the maker's vendor
// word), 0 otherwise. `path` is the file box's text, unchanged.
int LoadHeaderFile(Surface& surface, const std::string& path, bool clearStatus);

// What LoadHeaderImage hands back besides the boxes it fills.
struct LoadedHeaderImage {
  std::vector<uint8_t> bytes;  // the file as it was checked; empty unless usable
  std::string reason;          // the system's account of an open or read failure
};
// LoadHeaderFile that also keeps the bytes it checked, so that a caller can act on
// exactly those and never read the path a second time. `loaded` may be null.
int LoadHeaderImage(Surface& surface, const std::string& path, bool clearStatus,
                    LoadedHeaderImage* loaded);

// Fills the flash-side boxes for controller `index` of the last listing. An index that
// names no valid entry (below 0, or at or beyond list.count) empties both boxes and
// touches no hardware. `watcher`, when given, hears of the reads' safe points and
// words (SpiWatcher).
class SpiWatcher;
void ShowFlashHeader(HwAccess& hw, Clock& clock, Surface& surface, const ControllerList& list,
                     int index, SpiWatcher* watcher = nullptr);

}  // namespace ktx
