/*
 * Checks the header reader two ways, on a file through LoadHeaderFile and ClassifyHeaderFile, and
 * on an emulated flash through ShowFlashHeader and read_flash_header_version. Image builds
 * little-endian byte images, TempDir writes them to disk, and FlashMachine loads one image at
 * address 0 of a one-controller emulated machine. The table kCases gives each image's expected
 * file-side and flash-side results, including the order of SPI reads, which SpiReads recovers from
 * the machine's request log. FailFromRead makes the machine fail from a chosen read on, so that
 * error statuses and boxes can be checked. The remaining tests pin LoadHeaderFile's status writes,
 * its open and size failures, and when parse_header_version writes the flag.
 */
#include "flash/header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash/controller.h"
#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

// Printed when a flagged entry is found but yields no version. The FileSide test treats a nonempty
// `out` as meaning versionAbsent, so this text and that flag must change together.
constexpr char kNoVersionOut[] = "KTX740 header error: No Version in Header\n";

// A header image under construction: zero bytes with fields set where asked.
class Image {
 public:
  // Zero-filled. Every setter writes through at(), so an offset past the end throws
  // std::out_of_range instead of growing the image; the size given here is the file's length.
  explicit Image(size_t size) : bytes_(size, 0) {}
  // A header: the maker's vendor word at offset 2.
  static Image Header(size_t size) { return Image(size).Word(kHeaderVendorOffset, MakerVendorId); }

  Image& Byte(size_t at, uint8_t value) {
    bytes_.at(at) = value;
    return *this;
  }
  // Low byte first. For example, Word(2, 0x1234) sets byte 2 to 0x34 and byte 3 to 0x12. Dword
  // below writes its low word first in the same way.
  Image& Word(size_t at, uint16_t value) { return Byte(at, value & 0xFF).Byte(at + 1, value >> 8); }
  Image& Dword(size_t at, uint32_t value) {
    return Word(at, static_cast<uint16_t>(value)).Word(at + 2, static_cast<uint16_t>(value >> 16));
  }
  // The end-marker flag in the flags byte of the entry at `at`, and its option-ROM offset.
  Image& EndMarker(size_t at, uint32_t rom) {
    // ORed in, so any other bits already in the flags byte stay set. The ROM offset dword then
    // lands at kHeaderRomOffsetField within the same entry.
    bytes_.at(at + kHeaderFlagsOffset) |= kHeaderEndMarkerFlag;
    return Dword(at + kHeaderRomOffsetField, rom);
  }
  Image& Version(size_t at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return Byte(at, a).Byte(at + 1, b).Byte(at + 2, c).Byte(at + 3, d);
  }
  Image& Signature(size_t at) { return Word(at, kOptionRomSignature); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A file in a fresh temporary directory, removed with it.
class TempDir {
 public:
  // The object's address plus a process-wide counter name the directory, so two live TempDirs
  // never share a path, even when one reuses a freed address.
  TempDir() {
    static std::atomic<int> serial{0};
    path_ = fs::temp_directory_path() /
            ("ktx740_header_test_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
             std::to_string(serial++));
    // Throws if the directory cannot be made, which fails the test before any file is written.
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind silently.
    fs::remove_all(path_, ignored);
  }
  // A second write to the same name replaces the file. The stream is closed when this function
  // returns, so the bytes are on disk before the caller opens the path. Write errors are not
  // checked.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Strings = std::vector<std::string>;

// Passed both to AddKtx740 and into the controller list, so that ShowFlashHeader's index 0 reaches
// the emulated chip.
constexpr uint16_t kLoc = PackLocation(3, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;
// Size of the emulated chip. Flash beyond a shorter image reads as erased, and an address past
// this size wraps (see the case at 0x100020).
constexpr uint32_t kChipSize = 0x100000;

// What LoadHeaderFile shows for the image as a file.
struct FileSide {
  // LoadHeaderFile's return value: 1 when the file is usable, 0 otherwise, matching
  // ClassifyHeaderFile's `usable`.
  int result;
  const char* version;  // "Bin Header Ver."
  const char* rom;      // "Bin Contains Option ROM"
  // The status after a load with clear set: "" when the file is usable, because the preset text is
  // cleared and nothing else is written.
  const char* status;
  const char* out;  // standard output
};

// What ShowFlashHeader shows for the image in a 1 MiB flash, erased beyond it.
struct FlashSide {
  HeaderOutcome outcome;
  const char* version;  // "Flash Header Ver."
  const char* rom;      // "Flash Contains Option ROM"
  // Written by Hex and Blocks. For example, {"0/256", "200/1"} is one block read from 0 followed
  // by one single-word read at 0x200.
  Strings reads;        // "address/words" of each spi_read, in order
  const char* out;
};

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> image;
  FileSide file;
  FlashSide flash;
};

// Lower-case hex with no prefix, such as "100020" or "ffffffff". Sixteen chars hold any uint32_t.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

// The spi_read calls in a request log: each starts with the Read Data command word;
// the address writes up to the next command word give its start and its word count.
Strings SpiReads(const std::vector<sim::Request>& requests) {
  Strings reads;
  bool open = false;
  uint32_t start = 0;
  int words = 0;
  const auto close = [&] {
    if (open) reads.push_back(Hex(start) + "/" + std::to_string(words));
    open = false;
  };
  for (const sim::Request& request : requests) {
    if (request.kind != sim::Request::kStore) continue;
    if (request.address == kBar5 + kSpiCommand) {
      close();
      open = request.value == kSpiCmdReadData;
      words = 0;
    } else if (open && request.address == kBar5 + kSpiAddress) {
      if (words++ == 0) start = request.value;
    }
  }
  close();
  return reads;
}

// The 1 KiB blocks of the search from address 0.
Strings Blocks(uint32_t count) {
  Strings out;
  char text[32];
  for (uint32_t k = 0; k < count; ++k) {
    std::snprintf(text, sizeof text, "%x/256", static_cast<unsigned>(k * kHeaderBlockSize));
    out.push_back(text);
  }
  return out;
}
// The single-word reads in `more` follow the block reads in the order the search makes them.
Strings Reads(Strings blocks, std::initializer_list<const char*> more) {
  blocks.insert(blocks.end(), more.begin(), more.end());
  return blocks;
}

// One KTX740 whose flash holds `image` from address 0, chip latency zero.
class FlashMachine {
 public:
  // clock_ is declared before machine_, and machine_ before hw_, so each exists when the next is
  // constructed from it. Reordering the members would hand machine_ an unconstructed clock.
  explicit FlashMachine(const std::vector<uint8_t>& image) : machine_(clock_), hw_(&machine_) {
    machine_.Open();
    sim::ChipOptions options;
    options.size = kChipSize;
    options.program_word_us = 0;
    options.erase_us = 0;
    std::string error;
    ok_ = machine_.AddKtx740(kLoc, 0x0740, kBar5, options, image, &error);
    // The failure is reported here, but construction goes on; callers ASSERT on ok_ before using
    // the machine.
    EXPECT_TRUE(ok_) << error;
    list_.entries[0].location = kLoc;
    list_.entries[0].bar5 = kBar5;
    // A one-entry list: ShowFlashHeader is given index 0, and the test at 565 checks that other
    // indexes are refused.
    list_.count = 1;
    // Drops the setup requests, so SpiReads sees only the reads made by the code under test.
    machine_.ClearRequests();
  }
  void Show(Surface& surface, int index = 0) {
    ShowFlashHeader(hw_, clock_, surface, list_, index);
  }
  VirtualClock clock_{500};
  sim::Machine machine_;
  HwAccess hw_;
  ControllerList list_;
  bool ok_ = false;
};

// Only entry 0 carries a flag bit (from the vendor word's high byte). The search therefore runs
// through all 1 MiB, which is 1024 blocks.
std::vector<uint8_t> NoEndMarkerInFirstMiB() { return Image::Header(kChipSize).bytes(); }

// Each image is run through both the file side and the flash side. The flash side reads each
// block, then reads one word at the option-ROM offset, then one word for a version lying past the
// block read. For "end marker as the file's last entry", the file has no version bytes, but the
// flash reads "400/1" from erased space and reports 255.255.255.255.
const HeaderCase kCases[] = {
    {"empty file / erased flash",
     {},
     {0, "", "No", "The file's format is incorrect", ""},
     {HeaderMissing, "No Header", "No", Blocks(1), ""}},
    {"signature in a 3-byte file",
     {0x55, 0xAA, 0xE5},
     {0, "", "No", "The file's format is incorrect", ""},
     {HeaderMissing, "No Header", "Yes", Blocks(1), ""}},
    {"vendor word cut off",  // the flash's erased byte 3 makes it 0xFFE5
     {0x00, 0x00, 0xE5},
     {0, "", "No", "The file's format is incorrect", ""},
     {HeaderMissing, "No Header", "No", Blocks(1), ""}},
    {"bare option ROM of 4 bytes",
     {0x55, 0xAA, 0x00, 0x00},
     {1, "No Header", "Yes", "", ""},
     {HeaderMissing, "No Header", "Yes", Blocks(1), ""}},
    {"bare option ROM wins over the vendor word",
     Image::Header(64).Signature(0).EndMarker(8, 0x40).Version(16, 1, 2, 3, 4).bytes(),
     {1, "No Header", "Yes", "", ""},
     {HeaderMissing, "No Header", "Yes", Blocks(1), ""}},
    {"neither signature nor vendor word",
     Image(0x400).Word(2, MakerVendorId ^ 1).bytes(),
     {0, "", "No", "The file's format is incorrect", ""},
     {HeaderMissing, "No Header", "No", Blocks(1), ""}},
    // Byte 3 is the vendor word's high byte; 0x1C of the default ID has the flag. In
    // the flash the erased block after the image is a run of end markers.
    {"no end marker after the first entry",
     Image::Header(0x400).bytes(),
     {1, "Version not found", "No", "", ""},
     {HeaderVersionFound, "255.255.255.255", "No", Reads(Blocks(2), {"ffffffff/1"}), ""}},
    {"end marker at 0x1F8, option ROM at 0x200",
     Image::Header(0x400).EndMarker(0x1F8, 0x200).Signature(0x200).bytes(),
     {1, "Version not found", "Yes", "", kNoVersionOut},
     {HeaderVersionMissing, "Version not found", "Yes", Reads(Blocks(1), {"200/1"}),
      kNoVersionOut}},
    {"end marker at 0x1F8, offset 0x200 without ROM",
     Image::Header(0x400).EndMarker(0x1F8, 0x200).Version(0x200, 1, 2, 3, 4).bytes(),
     {1, "Version not found", "No", "", kNoVersionOut},
     {HeaderVersionMissing, "Version not found", "No", Reads(Blocks(1), {"200/1"}), kNoVersionOut}},
    {"end marker at 0x1F8, option ROM at 0x400",
     Image::Header(0x800)
         .EndMarker(0x1F8, 0x400)
         .Version(0x200, 1, 2, 10, 255)
         .Signature(0x400)
         .bytes(),
     {1, "01.02.10.255", "Yes", "", ""},
     {HeaderVersionFound, "01.02.10.255", "Yes", Reads(Blocks(1), {"400/1"}), ""}},
    {"version all zero",
     Image::Header(0x400).EndMarker(0x10, 0x1000).bytes(),
     {1, "Version not found", "No", "", kNoVersionOut},
     {HeaderVersionMissing, "Version not found", "No", Reads(Blocks(1), {"1000/1"}),
      kNoVersionOut}},
    {"version and offset on a 0x200 boundary but apart",
     Image::Header(0x400).EndMarker(0x1F8, 0x300).Version(0x200, 0, 0, 0, 7).bytes(),
     {1, "00.00.00.07", "No", "", ""},
     {HeaderVersionFound, "00.00.00.07", "No", Reads(Blocks(1), {"300/1"}), ""}},
    {"first flagged entry wins",
     Image::Header(0x400)
         .EndMarker(0x20, 0x1000)
         .Version(0x28, 9, 8, 7, 6)
         .EndMarker(0x30, 0)
         .bytes(),
     {1, "09.08.07.06", "No", "", ""},
     {HeaderVersionFound, "09.08.07.06", "No", Reads(Blocks(1), {"1000/1"}), ""}},
    {"end marker as a block's last entry",
     Image::Header(0x800).EndMarker(0x3F8, 0x800).Version(0x400, 4, 3, 2, 1).bytes(),
     {1, "04.03.02.01", "No", "", ""},
     {HeaderVersionFound, "04.03.02.01", "No", Reads(Blocks(1), {"800/1", "400/1"}), ""}},
    {"end marker opening the second block",
     Image::Header(0x800).EndMarker(0x400, 0x800).Version(0x408, 0, 1, 0, 0).bytes(),
     {1, "00.01.00.00", "No", "", ""},
     {HeaderVersionFound, "00.01.00.00", "No", Reads(Blocks(2), {"800/1"}), ""}},
    {"option-ROM offset far beyond the image",
     Image::Header(0x400).EndMarker(0x10, 0xFFFFFFFF).Version(0x18, 1, 0, 0, 0).bytes(),
     {1, "01.00.00.00", "No", "", ""},
     {HeaderVersionFound, "01.00.00.00", "No", Reads(Blocks(1), {"ffffffff/1"}), ""}},
    // The flash reads the offset whatever it is; this chip wraps at 1 MiB onto 0x20.
    {"option-ROM offset beyond the file, signature where the flash wraps",
     Image::Header(0x40)
         .EndMarker(0x10, kChipSize + 0x20)
         .Version(0x18, 1, 0, 0, 0)
         .Signature(0x20)
         .bytes(),
     {1, "01.00.00.00", "No", "", ""},
     {HeaderVersionFound, "01.00.00.00", "Yes", Reads(Blocks(1), {"100020/1"}), ""}},
    {"option ROM signature at the file's last byte",
     Image::Header(0x40).EndMarker(0x10, 0x3F).Version(0x18, 1, 0, 0, 0).Byte(0x3F, 0x55).bytes(),
     {1, "01.00.00.00", "No", "", ""},
     {HeaderVersionFound, "01.00.00.00", "No", Reads(Blocks(1), {"3f/1"}), ""}},
    {"option ROM in the file's last two bytes",
     Image::Header(0x40).EndMarker(0x10, 0x3E).Version(0x18, 1, 0, 0, 0).Signature(0x3E).bytes(),
     {1, "01.00.00.00", "Yes", "", ""},
     {HeaderVersionFound, "01.00.00.00", "Yes", Reads(Blocks(1), {"3e/1"}), ""}},
    {"end marker as the file's last entry: version outside",
     Image::Header(0x400).EndMarker(0x3F8, 0x100).Signature(0x100).bytes(),
     {1, "Version not found", "Yes", "", kNoVersionOut},
     {HeaderVersionFound, "255.255.255.255", "Yes", Reads(Blocks(1), {"100/1", "400/1"}), ""}},
    {"version field cut short by the file's end",
     Image::Header(0x23).EndMarker(0x18, 0x0).Byte(0x20, 1).Byte(0x21, 2).Byte(0x22, 3).bytes(),
     {1, "Version not found", "No", "", kNoVersionOut},
     {HeaderVersionFound, "01.02.03.255", "No", Reads(Blocks(1), {"0/1"}), ""}},
    {"flagged entry cut short by the file's end: no entry",
     Image::Header(0x1FC).Byte(0x1F8 + kHeaderFlagsOffset, kHeaderEndMarkerFlag).bytes(),
     {1, "Version not found", "No", "", ""},
     {HeaderVersionFound, "255.255.255.255", "No", Reads(Blocks(1), {"ffffffff/1"}), ""}},
    {"no end marker in the first 1 MiB",
     NoEndMarkerInFirstMiB(),
     {1, "Version not found", "No", "", ""},
     {HeaderMissing, "No Header", "No", Blocks(1024), ""}},
};

// All cases reuse one file name, and each write replaces the last. The preset status shows whether
// LoadHeaderFile clears it (usable) or overwrites it (format error).
TEST(HeaderImageTest, FileSide) {
  TempDir dir;
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("image.bin", c.image);
    RecordingSurface surface;
    surface.status = "earlier text";
    const int result = LoadHeaderFile(surface, path, true);
    EXPECT_EQ(surface.printed, c.file.out);
    EXPECT_EQ(result, c.file.result);
    EXPECT_EQ(surface.Get(Field::kBinHeaderVersion), c.file.version);
    EXPECT_EQ(surface.Get(Field::kBinHasOptionRom), c.file.rom);
    EXPECT_EQ(surface.status, c.file.status);
    // Run stays off after every load, whether or not the file was usable.
    EXPECT_FALSE(surface.run_enabled);

    // The classification alone gives the same answer.
    const HeaderFileInfo info =
        ClassifyHeaderFile(c.image.data(), static_cast<uint32_t>(c.image.size()));
    // Output is printed exactly when the version is absent, so the expected `out` doubles as the
    // expected versionAbsent.
    EXPECT_EQ(info.versionAbsent, std::string(c.file.out) != "");
    EXPECT_EQ(info.usable, c.file.result == 1);
    EXPECT_EQ(info.version, c.file.version);
  }
}

// Each case gets a fresh machine, so the request log holds only this ShowFlashHeader call.
TEST(HeaderImageTest, FlashSide) {
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FlashMachine flash(c.image);
    ASSERT_TRUE(flash.ok_);
    RecordingSurface surface;
    flash.Show(surface);
    EXPECT_EQ(surface.printed, c.flash.out);
    EXPECT_EQ(surface.Get(Field::kFlashHeaderVersion), c.flash.version);
    EXPECT_EQ(surface.Get(Field::kFlashHasOptionRom), c.flash.rom);
    EXPECT_EQ(SpiReads(flash.machine_.requests()), c.flash.reads);
    // ShowFlashHeader leaves the status alone, even on HeaderMissing.
    EXPECT_EQ(surface.StatusLog(), Strings{});  // neither cleared nor written

    // The same search once more for its outcome, without the log.
    flash.machine_.set_recording(false);
    SpiController spi(flash.hw_, flash.clock_, surface, kBar5);
    std::string version;
    uint8_t flag = 0;
    HeaderOutcome outcome = HeaderVersionFound;
    // A new controller on the same machine repeats the search. The bool result must be true
    // exactly when the outcome is HeaderVersionFound.
    EXPECT_EQ(read_flash_header_version(spi, &version, &flag, &outcome),
              c.flash.outcome == HeaderVersionFound);
    EXPECT_EQ(outcome, c.flash.outcome);
  }
}

// The flash stops answering from the start of its `from`-th spi_read (0-based) on:
// every later request fails, so the status reads as 0xFF and the WIP waits run out.
void FailFromRead(FlashMachine* flash, int from) {
  {
    FlashMachine dry(flash->machine_.chip(0)->contents());
    RecordingSurface quiet;
    dry.Show(quiet);
    const auto& requests = dry.machine_.requests();
    int seen = 0;
    for (size_t k = 0; k < requests.size(); ++k) {
      const sim::Request& r = requests[k];
      if (r.kind == sim::Request::kStore && r.address == kBar5 + kSpiCommand &&
          r.value == kSpiCmdReadData && seen++ == from) {
        const size_t first = k - 6;  // the status read of the wait before it
        for (size_t n = first; n < first + 40000; ++n) flash->machine_.FailRequestAt(n);
        return;
      }
    }
  }
  // Reached when the dry run made `from` or fewer Read Data commands.
  ADD_FAILURE() << "no spi_read number " << from;
}

TEST(HeaderImageTest, FlashReadFailures) {
  // Every request fails from the status read of the read's wait on: its command word
  // is lost, which ends the wait at once.
  const Strings wait_failed = {"register write failed in spi_wait_wip0()",
                               "wait wip0 failed in spi_read()"};
  // Puts the two wait-failure statuses before each message. then({kSignature, kVersion}) gives
  // four wait lines and two messages, six entries in all.
  const auto then = [&wait_failed](std::initializer_list<const char*> texts) {
    Strings out;
    for (const char* text : texts) {
      out.insert(out.end(), wait_failed.begin(), wait_failed.end());
      out.push_back(text);
    }
    return out;
  };
  const char* const kBlock = "KTX740 header error: unable to read header version!";
  const char* const kSignature = "KTX740 header error: unable to read header version 2!";
  const char* const kVersion = "KTX740 header error: unable to read header version 3!";
  struct {
    const char* name;
    std::vector<uint8_t> image;
    int fail_from;
    Strings statuses;
    HeaderOutcome outcome;
    const char* version;
    const char* rom;
    const char* out;
  } cases[] = {
      {"first block",
       Image::Header(0x400).EndMarker(0x10, 0x1000).Version(0x18, 1, 2, 3, 4).bytes(), 0,
       then({kBlock}), HeaderMissing, "No Header", "No", ""},
      {"second block",
       Image::Header(0x800).EndMarker(0x400, 0x1000).Version(0x408, 1, 2, 3, 4).bytes(), 1,
       then({kBlock}), HeaderMissing, "No Header", "No", ""},
      {"signature: the search goes on",
       Image::Header(0x400).EndMarker(0x10, 0x1000).Version(0x18, 1, 2, 3, 4).bytes(), 1,
       then({kSignature}), HeaderVersionFound, "01.02.03.04", "No", ""},
      {"signature, then the version overlaps the option ROM",
       Image::Header(0x400).EndMarker(0x1F8, 0x200).Signature(0x200).bytes(), 1, then({kSignature}),
       HeaderVersionMissing, "Version not found", "No", kNoVersionOut},
      {"version in the next block",
       Image::Header(0x1000)
           .EndMarker(0x3F8, 0x800)
           .Version(0x400, 1, 2, 3, 4)
           .Signature(0x800)
           .bytes(),
       2, then({kVersion}), HeaderVersionMissing, "Version not found", "Yes", ""},
      {"signature and version",
       Image::Header(0x1000)
           .EndMarker(0x3F8, 0x800)
           .Version(0x400, 1, 2, 3, 4)
           .Signature(0x800)
           .bytes(),
       1, then({kSignature, kVersion}), HeaderVersionMissing, "Version not found", "No", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashMachine flash(c.image);
    ASSERT_TRUE(flash.ok_);
    FailFromRead(&flash, c.fail_from);
    flash.machine_.set_recording(false);
    RecordingSurface surface;
    SpiController spi(flash.hw_, flash.clock_, surface, kBar5);
    std::string version;
    uint8_t flag = 0;
    HeaderOutcome outcome = HeaderVersionFound;
    read_flash_header_version(spi, &version, &flag, &outcome);
    EXPECT_EQ(surface.printed, c.out);
    EXPECT_EQ(surface.StatusLog(), c.statuses);
    EXPECT_EQ(outcome, c.outcome);

    // The boxes, from a fresh machine failing at the same place.
    FlashMachine again(c.image);
    FailFromRead(&again, c.fail_from);
    again.machine_.set_recording(false);
    RecordingSurface boxes;
    again.Show(boxes);
    EXPECT_EQ(boxes.Get(Field::kFlashHeaderVersion), c.version);
    EXPECT_EQ(boxes.Get(Field::kFlashHasOptionRom), c.rom);
  }
}

// The preset status "before" must survive a successful show, with no status writes logged at all.
TEST(HeaderImageTest, ShowFlashHeaderKeepsTheStatusAndNeedsAValidIndex) {
  FlashMachine flash(
      Image::Header(0x400).EndMarker(0x10, 0x1000).Version(0x18, 1, 2, 3, 4).bytes());
  RecordingSurface surface;
  surface.status = "before";
  flash.Show(surface);
  EXPECT_EQ(surface.Get(Field::kFlashHeaderVersion), "01.02.03.04");
  EXPECT_EQ(surface.StatusLog(), Strings{});
  EXPECT_EQ(surface.status, "before");

  // An index beyond the last listing names an entry left over from an earlier scan.
  flash.list_.entries[1] = flash.list_.entries[0];
  // -1, one past count, and MaxControllers are all refused before any request is made, and both
  // boxes are emptied. This holds even though entries[1] holds a valid copy.
  for (int index : {-1, 1, MaxControllers}) {
    SCOPED_TRACE("index " + std::to_string(index));
    flash.machine_.ClearRequests();
    RecordingSurface other;
    other.fields[Field::kFlashHeaderVersion] = "01.02.03.04";
    other.fields[Field::kFlashHasOptionRom] = "Yes";
    flash.Show(other, index);
    EXPECT_EQ(flash.machine_.requests().size(), 0u);
    EXPECT_EQ(other.Get(Field::kFlashHeaderVersion), "");
    EXPECT_EQ(other.Get(Field::kFlashHasOptionRom), "");
  }
}

// StatusLog records every write. Clearing logs "" first, an unusable file then logs the error, and
// a usable file with clear off logs nothing. Run starts on to show that it is switched off in
// every case.
TEST(LoadHeaderFileTest, StatusKeptUnlessClearedOrAnError) {
  TempDir dir;
  const std::string good = dir.Write("good.bin", {0x55, 0xAA, 0, 0});
  const std::string bad = dir.Write("bad.bin", {0, 0, 0, 0});
  struct {
    const char* name;
    std::string path;
    bool clear;
    std::vector<std::string> statuses;
  } cases[] = {
      {"usable, kept", good, false, {}},
      {"usable, cleared", good, true, {""}},
      {"unusable, kept", bad, false, {"The file's format is incorrect"}},
      {"unusable, cleared", bad, true, {"", "The file's format is incorrect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSurface surface;
    surface.status = "before";
    surface.run_enabled = true;
    LoadHeaderFile(surface, c.path, c.clear);
    EXPECT_EQ(surface.StatusLog(), c.statuses);
    EXPECT_FALSE(surface.run_enabled);
  }
}

TEST(LoadHeaderFileTest, FileThatCannotBeOpened) {
  TempDir dir;
  const std::string present = dir.Write("image.bin", {0x55, 0xAA, 0, 0});
  // None of these paths opens as a regular file: the empty path, a missing name, a name with a
  // leading space, and a folder.
  const std::string cases[] = {
      "",
      (dir.path() / "missing.bin").string(),
      " " + present,  // the box's text is taken as it stands, not trimmed
      dir.path().string(),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE("path '" + path + "'");
    RecordingSurface surface;
    surface.fields[Field::kBinHeaderVersion] = "01.02.03.04";
    surface.fields[Field::kBinHasOptionRom] = "Yes";
    // With clear off, the only status is the open error. Both boxes are emptied even though they
    // held earlier values.
    EXPECT_EQ(LoadHeaderFile(surface, path, false), 0);
    EXPECT_EQ(surface.StatusLog(), std::vector<std::string>{"Open Header BIN File Error!!"});
    EXPECT_EQ(surface.Get(Field::kBinHeaderVersion), "");
    EXPECT_EQ(surface.Get(Field::kBinHasOptionRom), "");
  }
}

TEST(LoadHeaderFileTest, FileTooLargeToHold) {
  TempDir dir;
  const std::string path = dir.Write("huge.bin", {0x55, 0xAA, 0, 0});
  std::error_code error;
  // 2^32 + 1 bytes, one more than a uint32_t length can hold. Where the file system cannot extend
  // a file sparsely, the test is skipped.
  fs::resize_file(path, (uintmax_t{1} << 32) + 1, error);  // sparse: costs no disk
  if (error) GTEST_SKIP() << "cannot make a sparse file: " << error.message();
  RecordingSurface surface;
  EXPECT_EQ(LoadHeaderFile(surface, path, true), 0);
  EXPECT_EQ(surface.StatusLog(), (std::vector<std::string>{"", "Allocate Header buffer Error!!"}));
  EXPECT_EQ(surface.Get(Field::kBinHasOptionRom), "");
}

// The flag starts at 7 so that any write shows. It is written only when a version is found and
// either the signature is there (1) or the ROM offset is at or past the image's end (0). An offset
// inside the image with no signature leaves it at 7.
TEST(ParseHeaderVersionTest, FlagLeftAloneUnlessFoundOrBeyondTheImage) {
  struct {
    const char* name;
    std::vector<uint8_t> image;
    bool found;
    uint8_t flag;  // starting from 7
  } cases[] = {
      {"empty", {}, false, 7},
      {"ROM offset inside, no signature",
       Image::Header(0x40).EndMarker(8, 0x20).Version(0x10, 1, 1, 1, 1).bytes(), true, 7},
      {"ROM offset at the end",
       Image::Header(0x40).EndMarker(8, 0x40).Version(0x10, 1, 1, 1, 1).bytes(), true, 0},
      {"ROM found",
       Image::Header(0x40).EndMarker(8, 0x20).Signature(0x20).Version(0x10, 1, 1, 1, 1).bytes(),
       true, 1},
      {"no end marker", Image::Header(0x40).bytes(), false, 7},
      {"only the first entry flagged", Image(0x40).Byte(kHeaderFlagsOffset, 0xFF).bytes(), false,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string version = "untouched";
    uint8_t flag = 7;
    bool absent = false;
    EXPECT_EQ(parse_header_version(c.image.data(), static_cast<uint32_t>(c.image.size()), &version,
                                   &flag, &absent),
              c.found);
    EXPECT_FALSE(absent);
    EXPECT_EQ(flag, c.flag);
    // On failure, the version string is left untouched rather than cleared.
    EXPECT_EQ(version, c.found ? "01.01.01.01" : "untouched");
  }
}

}  // namespace
}  // namespace ktx
