#include "flash/header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash/recording_surface.h"
#include "hw/pci.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

constexpr char kNoVersionOut[] = "KTX740 header error: No Version in Header\n";

// A header image under construction: zero bytes with fields set where asked.
class Image {
 public:
  explicit Image(size_t size) : bytes_(size, 0) {}
  // A header: the maker's vendor word at offset 2.
  static Image Header(size_t size) { return Image(size).Word(kHeaderVendorOffset, MakerVendorId); }

  Image& Byte(size_t at, uint8_t value) {
    bytes_.at(at) = value;
    return *this;
  }
  Image& Word(size_t at, uint16_t value) { return Byte(at, value & 0xFF).Byte(at + 1, value >> 8); }
  Image& Dword(size_t at, uint32_t value) {
    return Word(at, static_cast<uint16_t>(value)).Word(at + 2, static_cast<uint16_t>(value >> 16));
  }
  // The end-marker flag in the flags byte of the entry at `at`, and its option-ROM offset.
  Image& EndMarker(size_t at, uint32_t rom) {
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
  TempDir() {
    static std::atomic<int> serial{0};
    path_ = fs::temp_directory_path() /
            ("ktx740_header_test_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
             std::to_string(serial++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct FileCase {
  const char* name;
  std::vector<uint8_t> image;
  int result;
  const char* version;  // "Bin Header Ver."
  const char* rom;      // "Bin Contains Option ROM"
  const char* status;
  const char* out;      // standard output
};

TEST(LoadHeaderFileTest, ClassifiesImages) {
  const FileCase cases[] = {
      {"empty file", {}, 0, "", "No", "The file's format is incorrect", ""},
      {"signature in a 3-byte file", {0x55, 0xAA, 0xE5}, 0, "", "No",
       "The file's format is incorrect", ""},
      {"vendor word cut off", {0x00, 0x00, 0xE5}, 0, "", "No", "The file's format is incorrect",
       ""},
      {"bare option ROM of 4 bytes", {0x55, 0xAA, 0x00, 0x00}, 1, "No Header", "Yes", "", ""},
      {"bare option ROM wins over the vendor word",
       Image::Header(64).Signature(0).EndMarker(8, 0x40).Version(16, 1, 2, 3, 4).bytes(), 1,
       "No Header", "Yes", "", ""},
      {"neither signature nor vendor word", Image(0x400).Word(2, MakerVendorId ^ 1).bytes(), 0, "",
       "No", "The file's format is incorrect", ""},
      // Byte 3 is the vendor word's high byte; 0x1C of the default ID has the flag.
      {"no end marker after the first entry", Image::Header(0x400).bytes(), 1,
       "Version not found", "No", "", ""},
      {"end marker at 0x1F8, option ROM at 0x200",
       Image::Header(0x400).EndMarker(0x1F8, 0x200).Signature(0x200).bytes(), 1,
       "Version not found", "Yes", "", kNoVersionOut},
      {"end marker at 0x1F8, offset 0x200 without ROM",
       Image::Header(0x400).EndMarker(0x1F8, 0x200).Version(0x200, 1, 2, 3, 4).bytes(), 1,
       "Version not found", "No", "", kNoVersionOut},
      {"end marker at 0x1F8, option ROM at 0x400",
       Image::Header(0x800).EndMarker(0x1F8, 0x400).Version(0x200, 1, 2, 10, 255).Signature(0x400)
           .bytes(),
       1, "01.02.10.255", "Yes", "", ""},
      {"version all zero", Image::Header(0x400).EndMarker(0x10, 0x1000).bytes(), 1,
       "Version not found", "No", "", kNoVersionOut},
      {"version and offset on a 0x200 boundary but apart",
       Image::Header(0x400).EndMarker(0x1F8, 0x300).Version(0x200, 0, 0, 0, 7).bytes(), 1,
       "00.00.00.07", "No", "", ""},
      {"first flagged entry wins",
       Image::Header(0x400).EndMarker(0x20, 0x1000).Version(0x28, 9, 8, 7, 6).EndMarker(0x30, 0)
           .bytes(),
       1, "09.08.07.06", "No", "", ""},
      {"end marker as a block's last entry",
       Image::Header(0x800).EndMarker(0x3F8, 0x800).Version(0x400, 4, 3, 2, 1).bytes(), 1,
       "04.03.02.01", "No", "", ""},
      {"end marker opening the second block",
       Image::Header(0x800).EndMarker(0x400, 0x800).Version(0x408, 0, 1, 0, 0).bytes(), 1,
       "00.01.00.00", "No", "", ""},
      {"option-ROM offset far beyond the file",
       Image::Header(0x400).EndMarker(0x10, 0xFFFFFFFF).Version(0x18, 1, 0, 0, 0).bytes(), 1,
       "01.00.00.00", "No", "", ""},
      {"option ROM signature at the file's last byte",
       Image::Header(0x40).EndMarker(0x10, 0x3F).Version(0x18, 1, 0, 0, 0).Byte(0x3F, 0x55).bytes(),
       1, "01.00.00.00", "No", "", ""},
      {"option ROM in the file's last two bytes",
       Image::Header(0x40).EndMarker(0x10, 0x3E).Version(0x18, 1, 0, 0, 0).Signature(0x3E).bytes(),
       1, "01.00.00.00", "Yes", "", ""},
      {"end marker as the file's last entry: version outside",
       Image::Header(0x400).EndMarker(0x3F8, 0x100).Signature(0x100).bytes(), 1,
       "Version not found", "Yes", "", kNoVersionOut},
      {"version field cut short by the file's end",
       Image::Header(0x23).EndMarker(0x18, 0x0).Byte(0x20, 1).Byte(0x21, 2).Byte(0x22, 3).bytes(), 1,
       "Version not found", "No", "", kNoVersionOut},
      {"flagged entry cut short by the file's end: no entry",
       Image::Header(0x1FC).Byte(0x1F8 + kHeaderFlagsOffset, kHeaderEndMarkerFlag).bytes(), 1,
       "Version not found", "No", "", ""},
  };
  TempDir dir;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("image.bin", c.image);
    RecordingSurface surface;
    surface.status = "earlier text";
    testing::internal::CaptureStdout();
    const int result = LoadHeaderFile(surface, path, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(surface.Get(Field::kBinHeaderVersion), c.version);
    EXPECT_EQ(surface.Get(Field::kBinHasOptionRom), c.rom);
    EXPECT_EQ(surface.status, c.status);
    EXPECT_FALSE(surface.run_enabled);

    // The classification alone gives the same answer.
    testing::internal::CaptureStdout();
    const HeaderFileInfo info =
        ClassifyHeaderFile(c.image.data(), static_cast<uint32_t>(c.image.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(info.usable, c.result == 1);
    EXPECT_EQ(info.version, c.version);
  }
}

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
  fs::resize_file(path, (uintmax_t{1} << 32) + 1, error);  // sparse: costs no disk
  if (error) GTEST_SKIP() << "cannot make a sparse file: " << error.message();
  RecordingSurface surface;
  EXPECT_EQ(LoadHeaderFile(surface, path, true), 0);
  EXPECT_EQ(surface.StatusLog(), (std::vector<std::string>{"", "Allocate Header buffer Error!!"}));
  EXPECT_EQ(surface.Get(Field::kBinHasOptionRom), "");
}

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
      {"ROM offset at the end", Image::Header(0x40).EndMarker(8, 0x40).Version(0x10, 1, 1, 1, 1).bytes(),
       true, 0},
      {"ROM found", Image::Header(0x40).EndMarker(8, 0x20).Signature(0x20).Version(0x10, 1, 1, 1, 1)
                        .bytes(),
       true, 1},
      {"no end marker", Image::Header(0x40).bytes(), false, 7},
      {"only the first entry flagged", Image(0x40).Byte(kHeaderFlagsOffset, 0xFF).bytes(), false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string version = "untouched";
    uint8_t flag = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_header_version(c.image.data(), static_cast<uint32_t>(c.image.size()), &version,
                                   &flag),
              c.found);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(version, c.found ? "01.01.01.01" : "untouched");
  }
}

}  // namespace
}  // namespace ktx
