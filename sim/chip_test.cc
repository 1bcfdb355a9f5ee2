#include "sim/chip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "sim/machine.h"

namespace ktx::sim {
namespace {

constexpr uint32_t kSize = 4096;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own flash file in the test temporary directory.
class FlashFileTest : public testing::Test {
 protected:
  FlashFileTest() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = testing::TempDir() + "ktx740_" + info->name() + ".bin";
    std::remove(path_.c_str());
    options_.size = kSize;
    options_.flash_path = path_;
    options_.program_word_us = 0;
    options_.erase_us = 0;
  }
  ~FlashFileTest() override { std::remove(path_.c_str()); }

  std::unique_ptr<Chip> MakeChip(const std::vector<uint8_t>& initial, std::string* error) {
    return Chip::Create(clock_, options_, initial, error);
  }

  VirtualClock clock_;
  ChipOptions options_;
  std::string path_;
};

TEST_F(FlashFileTest, MissingFileIsCreatedWithTheInitialContents) {
  std::string error;
  auto chip = MakeChip({1, 2, 3}, &error);
  ASSERT_NE(chip, nullptr) << error;
  std::vector<uint8_t> expected(kSize, 0xFF);
  expected[0] = 1;
  expected[1] = 2;
  expected[2] = 3;
  EXPECT_EQ(ReadFile(path_), expected);
  EXPECT_EQ(chip->contents(), expected);
}

TEST_F(FlashFileTest, EveryChangeIsWrittenThrough) {
  std::string error;
  auto chip = MakeChip({}, &error);
  ASSERT_NE(chip, nullptr) << error;
  // Changed out of band: a write-through of one word must not put it back.
  std::vector<uint8_t> outside = ReadFile(path_);
  outside[100] = 0x5A;
  WriteFile(path_, outside);

  chip->WriteEnable();
  chip->PageProgram(8, 0x11223344);
  std::vector<uint8_t> file = ReadFile(path_);
  EXPECT_EQ(file[8], 0x44);
  EXPECT_EQ(file[11], 0x11);
  EXPECT_EQ(file[100], 0x5A) << "only the changed range is written";

  chip->WriteBytes(200, {7, 8});
  file = ReadFile(path_);
  EXPECT_EQ(file[200], 7);
  EXPECT_EQ(file[201], 8);

  chip->WriteEnable();
  chip->ChipErase();
  EXPECT_EQ(ReadFile(path_), std::vector<uint8_t>(kSize, 0xFF));
  EXPECT_EQ(chip->file_error(), "");
}

TEST_F(FlashFileTest, AnExistingFileWinsAndOutlivesTheChip) {
  std::vector<uint8_t> stored(kSize, 0x00);
  stored[5] = 0x42;
  WriteFile(path_, stored);
  std::string error;
  {
    auto chip = MakeChip({9, 9, 9}, &error);
    ASSERT_NE(chip, nullptr) << error;
    EXPECT_EQ(chip->contents(), stored);
    chip->SetContents({0xAB});
  }
  auto again = MakeChip({}, &error);
  ASSERT_NE(again, nullptr) << error;
  std::vector<uint8_t> expected(kSize, 0xFF);
  expected[0] = 0xAB;
  EXPECT_EQ(again->contents(), expected);
}

TEST_F(FlashFileTest, AFileOfAnotherSizeIsRefused) {
  WriteFile(path_, std::vector<uint8_t>(1000, 0));
  std::string error;
  EXPECT_EQ(MakeChip({}, &error), nullptr);
  EXPECT_EQ(error, "flash file " + path_ + " has 1000 bytes, the chip has 4096");
  EXPECT_EQ(ReadFile(path_).size(), 1000u) << "the file is left alone";

  // The same through the machine's options: nothing starts.
  error.clear();
  EXPECT_EQ(Machine::Create("size=4K,flash1=" + path_, &error), nullptr);
  EXPECT_EQ(error, "flash file " + path_ + " has 1000 bytes, the chip has 4096");
}

// Another process's write is taken when the chip reads its file again; a file that
// has been cut short or grown meanwhile is left alone, and so are the chip's bytes.
TEST_F(FlashFileTest, ReloadTakesOnlyAFileOfTheChipsSize) {
  std::string error;
  auto chip = MakeChip({1, 2, 3}, &error);
  ASSERT_NE(chip, nullptr) << error;
  const std::vector<uint8_t> before = chip->contents();
  struct Case {
    const char* name;
    size_t size;
    bool taken;
  };
  const Case cases[] = {
      {"cut short by a byte", kSize - 1, false},
      {"grown by a byte", kSize + 1, false},
      {"empty", 0, false},
      {"the chip's size", kSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> written(c.size, 0x3C);
    if (!written.empty()) written.back() = 0xC3;
    WriteFile(path_, written);
    chip->ReloadFile();
    EXPECT_EQ(chip->contents(), c.taken ? written : before);
    EXPECT_EQ(ReadFile(path_), written);
  }
}

TEST_F(FlashFileTest, MachineOptionsGiveEachControllerItsFile) {
  const std::string second = path_ + ".second";
  std::remove(second.c_str());
  std::string error;
  {
    auto machine = Machine::Create("size=4K,flash=" + path_ + ",flash1=" + second, &error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_EQ(ReadFile(path_), machine->chip(0)->contents());
    EXPECT_EQ(ReadFile(second), std::vector<uint8_t>(kSize, 0xFF));
    machine->chip(1)->WriteBytes(0, {0x12});
  }
  auto machine = Machine::Create("size=4K,flash1=" + second, &error);
  ASSERT_NE(machine, nullptr) << error;
  EXPECT_EQ(machine->chip(1)->contents()[0], 0x12);
  machine.reset();  // closes the files before they go
  std::remove(second.c_str());
}

TEST(ChipTest, ContentsAccessWithoutTiming) {
  VirtualClock clock;
  ChipOptions options;
  options.size = kSize;
  std::string error;
  auto chip = Chip::Create(clock, options, {}, &error);
  ASSERT_NE(chip, nullptr);
  chip->SetContents(std::vector<uint8_t>(kSize + 10, 0x00));
  EXPECT_EQ(chip->contents(), std::vector<uint8_t>(kSize, 0x00)) << "longer input is cut";
  chip->WriteBytes(kSize - 1, {1, 2, 3});
  EXPECT_EQ(chip->contents()[kSize - 1], 1);
  EXPECT_EQ(chip->contents()[0], 0) << "direct writes do not wrap";
  EXPECT_FALSE(chip->Busy());
  options.size = 0;
  EXPECT_EQ(Chip::Create(clock, options, {}, &error), nullptr);
}

}  // namespace
}  // namespace ktx::sim
