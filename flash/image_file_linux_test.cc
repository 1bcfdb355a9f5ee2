/*
 * Tests ReadImageFile against real files in a fresh temporary directory for each test. A regular
 * file and a symlink to it both read whole. A FIFO, a device node, a directory, a missing path and
 * an empty path are each refused with kCannotOpen and a reason text. A file one byte over the
 * limit gets kTooLarge with its size but no bytes, and an empty file reads as kOk with nothing in
 * it. The fixture makes the directory in SetUp and removes it with all its contents in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "flash/image_file.h"

namespace ktx {
namespace {

namespace fs = std::filesystem;

class ImageFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps separate runs from sharing a directory; create_directories does not
    // fail on an existing one, so a clash would reuse it.
    dir_ = fs::temp_directory_path() / ("ktx740-image-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on disk before its path is returned; the write's success is not checked.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ImageFileTest, ReadsARegularFileWholeAndFollowsSymlinks) {
  const std::vector<uint8_t> bytes = {0x55, 0xAA, 1, 2, 3};
  const std::string path = Write("image.bin", bytes);
  fs::create_symlink(path, dir_ / "link.bin");
  // Both names must give identical results, so a symlink is followed to its target rather than
  // refused.
  for (const std::string& name : {path, (dir_ / "link.bin").string()}) {
    const ImageFile file = ReadImageFile(name, 1024);
    EXPECT_EQ(file.status, ImageFileStatus::kOk) << name;
    EXPECT_EQ(file.bytes, bytes) << name;
    EXPECT_EQ(file.size, bytes.size()) << name;
    EXPECT_EQ(file.reason, "") << name;
  }
}

// Each of these is refused before a byte is read, and none of them blocks: a FIFO
// without a writer would hold an open for reading for ever.
TEST_F(ImageFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  // ASSERT rather than EXPECT: without the FIFO, its case below would only test a missing file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir_ / "fifo").string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {(dir_ / "folder").string(), "Is a directory"},
      {(dir_ / "missing.bin").string(), "No such file or directory"},
      {"", "No such file or directory"},
  };
  // The reasons are the system's error texts, except the reader's own "not a regular file" for the
  // FIFO and the character device; the empty path counts as missing.
  for (const auto& c : cases) {
    const ImageFile file = ReadImageFile(c.path, 1024);
    EXPECT_EQ(file.status, ImageFileStatus::kCannotOpen) << c.path;
    EXPECT_EQ(file.reason, c.reason) << c.path;
    EXPECT_TRUE(file.bytes.empty()) << c.path;
  }
}

TEST_F(ImageFileTest, RefusesAFileAboveTheLimitBeforeReadingIt) {
  const std::string path = Write("big.bin", std::vector<uint8_t>(1025, 0xA5));
  const ImageFile file = ReadImageFile(path, 1024);
  EXPECT_EQ(file.status, ImageFileStatus::kTooLarge);
  // The size is still reported on refusal, so the caller can say how large the file was.
  EXPECT_EQ(file.size, 1025u);
  EXPECT_TRUE(file.bytes.empty());
  // The limit is inclusive: a file of exactly max_size bytes is accepted.
  EXPECT_EQ(ReadImageFile(path, 1025).status, ImageFileStatus::kOk);
}

TEST_F(ImageFileTest, AnEmptyFileReadsAsNoBytes) {
  const ImageFile file = ReadImageFile(Write("empty.bin", {}), 1024);
  EXPECT_EQ(file.status, ImageFileStatus::kOk);
  EXPECT_TRUE(file.bytes.empty());
}

}  // namespace
}  // namespace ktx
