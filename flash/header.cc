/*
 * Reads the version and whether an option ROM is present from a header image made of 8-byte
 * entries. The first entry past image offset 0 whose flags byte has the end-marker bit holds the
 * option-ROM offset in its second dword, and four version bytes follow that entry.
 * parse_header_version and ClassifyHeaderFile work on a file held in memory.
 * read_flash_header_version walks a controller's flash in 1 KiB blocks through SpiController, and
 * FlashHeaderProbes lists the reads beyond those blocks that this walk would make for a given
 * image. LoadHeaderImage and ShowFlashHeader put the results into the surface's boxes.
 */
#include "flash/header.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "flash/controller.h"
#include "flash/image_file.h"
#include "flash/spi.h"
#include "flash/surface.h"
#include "hw/pci.h"

namespace ktx {
namespace {

// Little-endian: the bytes 55 AA give 0xAA55.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Offset within `data` of the first end-marker entry, or -1. `data` holds `length`
// bytes of the image from image offset `base`, which is a multiple of the entry size;
// the entry at image offset 0 never counts, and an entry not wholly inside the data
// is not there.
int64_t FindEndMarker(const uint8_t* data, uint32_t length, uint32_t base) {
  // The 64-bit counter and the test entry + 8 <= length keep a partial last entry from being read.
  // In a 0x400-byte block, the last entry tested starts at 0x3F8.
  for (uint64_t entry = 0; entry + kHeaderEntrySize <= length; entry += kHeaderEntrySize) {
    // Offset 0 is skipped only when the data starts at image offset 0. In a later block, offset 0
    // is an ordinary entry.
    if (base == 0 && entry == 0) continue;
    if (data[entry + kHeaderFlagsOffset] & kHeaderEndMarkerFlag) return static_cast<int64_t>(entry);
  }
  return -1;
}

bool HasSignature(const uint8_t* p) { return Le16(p) == kOptionRomSignature; }

// The version is absent when the option ROM starts right at the version field, on a
// 0x200 boundary.
bool VersionOverlapsOptionRom(uint32_t version_offset, uint32_t rom_offset) {
  // A version field at 0x200 with the option ROM also at 0x200 counts as absent. A field at 0x210
  // with a ROM at 0x210 does not, since it is not on a boundary.
  return version_offset % kHeaderVersionAlign == 0 && version_offset == rom_offset;
}

bool AllZero(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

std::string VersionText(const uint8_t* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%02d.%02d", p[0], p[1], p[2], p[3]);
  return text;
}

}  // namespace

bool parse_header_version(const uint8_t* image, uint32_t length, std::string* version,
                          uint8_t* hasOptionRom, bool* versionAbsent) {
  // A zero-length image finds no marker and leaves every output untouched.
  if (length == 0) return false;
  const int64_t found = FindEndMarker(image, length, 0);
  if (found < 0) return false;
  const uint32_t marker = static_cast<uint32_t>(found);  // marker + 8 <= length

  const uint32_t rom = Le32(image + marker + kHeaderRomOffsetField);
  // A ROM offset inside the image but without the 0xAA55 signature leaves *hasOptionRom as the
  // caller had it.
  if (rom >= length) {
    *hasOptionRom = 0;
  } else if (length - rom >= 2 && HasSignature(image + rom)) {
    *hasOptionRom = 1;
  }

  // `at` is at most length, so the subtraction cannot wrap. The size test comes before AllZero, so
  // no byte past the image is read.
  const uint32_t at = marker + kHeaderVersionField;
  if (VersionOverlapsOptionRom(at, rom) || length - at < kHeaderVersionSize ||
      AllZero(image + at)) {
    if (versionAbsent != nullptr) *versionAbsent = true;
    return false;
  }
  *version = VersionText(image + at);
  return true;
}

HeaderFileInfo ClassifyHeaderFile(const uint8_t* image, uint32_t length) {
  HeaderFileInfo info;
  // Shorter than the signature and vendor words: the default, unusable info is returned.
  if (length < kHeaderMinFileSize) return info;
  // A bare option ROM is tested before the vendor word. It is usable but reported as having no
  // header.
  if (Le16(image) == kOptionRomSignature) {
    info.usable = true;
    info.hasOptionRom = 1;
    info.version = kHeaderTextNoHeader;
  } else if (Le16(image + kHeaderVendorOffset) == MakerVendorId) {
    info.usable = true;
    // A header that yields no version still counts as usable. When parsing fails, its version box
    // shows "Version not found".
    if (!parse_header_version(image, length, &info.version, &info.hasOptionRom,
                              &info.versionAbsent))
      info.version = kHeaderTextVersionNotFound;
  }
  return info;
}

bool read_flash_header_version(SpiController& spi, std::string* version, uint8_t* hasOptionRom,
                               HeaderOutcome* outcome) {
  *outcome = HeaderMissing;
  uint8_t block[kHeaderBlockSize];
  // The search covers 1024 blocks, from 0x0 to 0xFFC00. `base` is always a multiple of the entry
  // size, as FindEndMarker requires.
  for (uint32_t base = 0; base < kHeaderFlashSearchLimit; base += kHeaderBlockSize) {
    if (!spi.spi_read(block, kHeaderBlockSize, base)) {
      spi.surface().SetStatus(kHeaderTextUnreadable);
      *outcome = HeaderMissing;
      return false;
    }
    // Only the first block decides whether the flash holds a header. Both early returns leave the
    // outcome HeaderMissing, which ShowFlashHeader shows as "No Header".
    if (base == 0) {
      if (HasSignature(block)) {
        *hasOptionRom = 1;
        return false;
      }
      if (Le16(block + kHeaderVendorOffset) != MakerVendorId) return false;
    }
    const int64_t found = FindEndMarker(block, kHeaderBlockSize, base);
    // A block without a marker moves the search on to the next block.
    if (found < 0) continue;
    const uint32_t marker = static_cast<uint32_t>(found);  // offset within the block

    // The option-ROM offset is an absolute flash address, so the signature is read there, possibly
    // outside this block. A failed read marks the version missing but does not end the search,
    // which can still find a version.
    const uint32_t rom = Le32(block + marker + kHeaderRomOffsetField);
    uint8_t signature[2];
    if (!spi.spi_read(signature, sizeof signature, rom)) {
      spi.surface().SetStatus(kHeaderTextUnreadable2);
      *outcome = HeaderVersionMissing;
    } else if (HasSignature(signature)) {
      *hasOptionRom = 1;
    }

    // `at` is an absolute flash address, like `rom`, so the overlap test compares like with like.
    const uint32_t at = base + marker + kHeaderVersionField;
    if (VersionOverlapsOptionRom(at, rom)) {
      spi.surface().Print(kHeaderTextNoVersion);
      *outcome = HeaderVersionMissing;
      return false;
    }
    uint8_t bytes[kHeaderVersionSize];
    // The marker is at most 0x3F8, so the version falls outside the block only when the marker is
    // the block's last entry. Then `at` is base + 0x400.
    if (marker + kHeaderVersionField < kHeaderBlockSize) {
      std::copy(block + marker + kHeaderVersionField,
                block + marker + kHeaderVersionField + kHeaderVersionSize, bytes);
    } else if (!spi.spi_read(bytes, kHeaderVersionSize, at)) {
      // The end marker was the block's last entry: its version opens the next block.
      spi.surface().SetStatus(kHeaderTextUnreadable3);
      *outcome = HeaderVersionMissing;
      return false;
    }
    if (AllZero(bytes)) {
      spi.surface().Print(kHeaderTextNoVersion);
      *outcome = HeaderVersionMissing;
      return false;
    }
    *version = VersionText(bytes);
    *outcome = HeaderVersionFound;
    return true;
  }
  // No end marker was found in the first 1 MiB, and the outcome is still HeaderMissing.
  return false;
}

std::vector<FlashSpan> FlashHeaderProbes(const uint8_t* image, uint32_t length) {
  // The blocks as read_flash_header_version reads them, and what it reads besides.
  uint8_t block[kHeaderBlockSize];
  for (uint32_t base = 0; base < kHeaderFlashSearchLimit; base += kHeaderBlockSize) {
    // Bytes past the image read as 0xFF, as erased flash would.
    std::fill(block, block + kHeaderBlockSize, 0xFF);
    if (base < length) {
      std::copy(image + base, image + base + std::min(kHeaderBlockSize, length - base), block);
    }
    if (base == 0 && (HasSignature(block) || Le16(block + kHeaderVendorOffset) != MakerVendorId)) {
      return {};
    }
    const int64_t found = FindEndMarker(block, kHeaderBlockSize, base);
    if (found < 0) continue;
    const uint32_t marker = static_cast<uint32_t>(found);
    const uint32_t rom = Le32(block + marker + kHeaderRomOffsetField);
    // The signature read at the ROM offset always happens once a marker is found, even when the
    // overlap test then ends the search.
    std::vector<FlashSpan> probes = {{rom, 2}};
    const uint32_t at = base + marker + kHeaderVersionField;
    // The second read is listed under the same conditions as in read_flash_header_version: no
    // overlap, and a marker at the block's last entry.
    if (!VersionOverlapsOptionRom(at, rom) && marker + kHeaderVersionField >= kHeaderBlockSize) {
      probes.push_back({at, kHeaderVersionSize});
    }
    return probes;
  }
  return {};
}

int LoadHeaderImage(Surface& surface, const std::string& path, bool clearStatus,
                    LoadedHeaderImage* loaded) {
  // Both boxes are emptied and Run disabled first, so a failure below leaves them empty.
  surface.SetField(Field::kBinHeaderVersion, "");
  surface.SetField(Field::kBinHasOptionRom, "");
  surface.SetRunEnabled(false);
  if (clearStatus) surface.SetStatus("");

  // parse_header_version counts in 32 bits: a larger file cannot be held.
  ImageFile file = ReadImageFile(path, std::numeric_limits<uint32_t>::max());
  switch (file.status) {
    case ImageFileStatus::kOk:
      break;
    case ImageFileStatus::kTooLarge:
    case ImageFileStatus::kNoMemory:
      surface.SetStatus(kHeaderTextAllocError);
      if (loaded != nullptr) loaded->reason = file.reason;
      return 0;
    case ImageFileStatus::kCannotOpen:
    case ImageFileStatus::kReadFailed:
      surface.SetStatus(kHeaderTextOpenError);
      if (loaded != nullptr) loaded->reason = file.reason;
      return 0;
  }

  // ReadImageFile caps the size at the uint32_t maximum, so this cast keeps every byte.
  const uint32_t length = static_cast<uint32_t>(file.bytes.size());
  const HeaderFileInfo info = ClassifyHeaderFile(file.bytes.data(), length);
  if (info.versionAbsent) surface.Print(kHeaderTextNoVersion);
  if (info.usable) {
    surface.SetField(Field::kBinHeaderVersion, info.version);
  } else {
    surface.SetStatus(kHeaderTextBadFormat);
  }
  // The option-ROM box is filled even for an unusable file, where it shows "No".
  surface.SetField(Field::kBinHasOptionRom,
                   info.hasOptionRom == 1 ? kHeaderTextYes : kHeaderTextNo);
  // The bytes are handed back only for a usable file, so `bytes` stays empty otherwise.
  if (loaded != nullptr && info.usable) loaded->bytes = std::move(file.bytes);
  return info.usable ? 1 : 0;
}

int LoadHeaderFile(Surface& surface, const std::string& path, bool clearStatus) {
  return LoadHeaderImage(surface, path, clearStatus, nullptr);
}

void ShowFlashHeader(HwAccess& hw, Clock& clock, Surface& surface, const ControllerList& list,
                     int index, SpiWatcher* watcher) {
  // Entries at and beyond count are left over from an earlier scan; their bar5 may
  // no longer belong to a controller, so nothing is sent there.
  if (index < 0 || index >= list.count || index >= MaxControllers) {
    surface.SetField(Field::kFlashHeaderVersion, "");
    surface.SetField(Field::kFlashHasOptionRom, "");
    return;
  }
  // Each call builds its engine on the chosen entry's BAR5 and uses it only for this header read.
  SpiController spi(hw, clock, surface, list.entries[index]);
  spi.set_watcher(watcher);
  uint8_t hasOptionRom = 0;
  std::string version;
  HeaderOutcome outcome = HeaderMissing;
  // read_flash_header_version sets `outcome` on every path. HeaderVersionMissing shows "Version
  // not found", and HeaderMissing shows "No Header".
  if (read_flash_header_version(spi, &version, &hasOptionRom, &outcome)) {
    surface.SetField(Field::kFlashHeaderVersion, version);
  } else if (outcome == HeaderVersionMissing) {
    surface.SetField(Field::kFlashHeaderVersion, kHeaderTextVersionNotFound);
  } else {
    surface.SetField(Field::kFlashHeaderVersion, kHeaderTextNoHeader);
  }
  surface.SetField(Field::kFlashHasOptionRom, hasOptionRom == 1 ? kHeaderTextYes : kHeaderTextNo);
}

}  // namespace ktx
