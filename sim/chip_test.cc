#include "sim/chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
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

// The chip's cells are the file's: what another process wrote into the file is what
// the chip reads, what its programming clears bits of, and what an erase leaves in
// the sectors it has not reached.
TEST_F(FlashFileTest, TheChipWorksOnTheFilesBytes) {
  const std::vector<uint8_t> start(kSize, 0x5A);
  struct Case {
    const char* name;
    // Runs the chip after the file's byte 0x100 became 0x0F behind its back (and the
    // bytes around it 0x00 .. 0x0F); returns the word the chip then reads at 0x100.
    std::function<uint32_t(Chip&)> run;
    uint32_t word;
  };
  const Case cases[] = {
      {"read", [](Chip& chip) { return chip.ReadData(0x100); }, 0x0302010F},
      {"programmed",
       [](Chip& chip) {
         chip.WriteEnable();
         chip.PageProgram(0x100, 0xFFFFFF3C);
         return chip.ReadData(0x100);
       },
       0x0302010C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, start);
    std::string error;
    auto chip = MakeChip({}, &error);
    ASSERT_NE(chip, nullptr) << error;
    std::vector<uint8_t> outside = start;
    outside[0x100] = 0x0F;
    for (uint8_t k = 1; k < 16; ++k) outside[0x100 + k] = k;
    WriteFile(path_, outside);
    EXPECT_EQ(c.run(*chip), c.word);
    EXPECT_EQ(chip->file_error(), "");
  }
}

// A run of reads at rising addresses takes its bytes from one read of the file, 4 KiB
// ahead, at its first read; a read of an address read before, and a read after any
// other command, read the file again.
TEST_F(FlashFileTest, ReadsSeeTheFileAsItIsNow) {
  std::string error;
  auto chip = MakeChip(std::vector<uint8_t>(kSize, 0x00), &error);
  ASSERT_NE(chip, nullptr) << error;
  EXPECT_EQ(chip->ReadData(0), 0u);
  std::vector<uint8_t> outside(kSize, 0x00);
  outside[0] = 0x11;
  outside[8] = 0x22;
  WriteFile(path_, outside);
  EXPECT_EQ(chip->ReadData(4), 0u);
  EXPECT_EQ(chip->ReadData(8), 0u) << "read ahead when the run began";
  EXPECT_EQ(chip->ReadData(0), 0x11u) << "an address read before";
  EXPECT_EQ(chip->ReadData(8), 0x22u) << "in the new run";
  outside[12] = 0x33;
  WriteFile(path_, outside);
  chip->ReadStatus();
  EXPECT_EQ(chip->ReadData(12), 0x33u) << "after another command";

  // A file cut short: the reads give all ones and say why.
  WriteFile(path_, std::vector<uint8_t>(16, 0x00));
  chip->ReadStatus();
  EXPECT_EQ(chip->ReadData(kSize - 4), 0xFFFFFFFFu);
  EXPECT_EQ(chip->file_error(), "cannot read flash file " + path_);
}

// A chip erase under way leaves a random half of the sectors erased and the others
// as they were, in the file too, until its time has passed; the seed picks the half.
// Then it erases the other half.
TEST_F(FlashFileTest, AnEraseUnderWayLeavesHalfTheSectorsErased) {
  constexpr uint32_t kChip = 64 * 1024;
  constexpr uint32_t kSectors = kChip / kSectorSize;
  options_.size = kChip;
  options_.erase_us = 1000;
  std::vector<uint8_t> before(kChip);
  for (uint32_t i = 0; i < kChip; ++i) before[i] = static_cast<uint8_t>(i / kSectorSize + 1);
  // The sectors erased while the erase of a chip seeded with `seed` is under way.
  const auto erased_under_way = [&](uint64_t seed) {
    WriteFile(path_, before);
    options_.erase_seed = seed;
    std::string error;
    auto chip = MakeChip({}, &error);
    EXPECT_NE(chip, nullptr) << error;
    if (!chip) return std::vector<bool>();
    chip->WriteEnable();
    chip->ChipErase();
    const std::vector<uint8_t> file = ReadFile(path_);
    EXPECT_EQ(chip->contents(), file);
    std::vector<bool> erased(kSectors);
    for (uint32_t s = 0; s < kSectors; ++s) {
      const auto begin = file.begin() + s * kSectorSize;
      const auto end = begin + kSectorSize;
      erased[s] = std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; });
      EXPECT_TRUE(erased[s] || std::equal(begin, end, before.begin() + s * kSectorSize))
          << "sector " << s << " is neither erased nor as it was";
    }
    EXPECT_EQ(static_cast<uint32_t>(std::count(erased.begin(), erased.end(), true)), kSectors / 2);
    EXPECT_EQ(chip->ReadData(0), 0xFFFFFFFFu) << "the busy chip reads an idle bus";
    // Another process writes a byte into an erased sector and one into a sector not
    // reached yet; the end of the erase erases the second alone.
    const auto first_erased = std::find(erased.begin(), erased.end(), true) - erased.begin();
    const auto first_left = std::find(erased.begin(), erased.end(), false) - erased.begin();
    std::vector<uint8_t> outside = file;
    outside[first_erased * kSectorSize] = 0x00;
    outside[first_left * kSectorSize] = 0x00;
    WriteFile(path_, outside);
    // Its time passed: the erase has ended, in the file at the next command.
    clock_.Advance(1000);
    EXPECT_EQ(chip->ReadStatus(), 0);
    std::vector<uint8_t> expected(kChip, 0xFF);
    expected[first_erased * kSectorSize] = 0x00;
    EXPECT_EQ(ReadFile(path_), expected);
    return erased;
  };
  const std::vector<bool> first = erased_under_way(7);
  EXPECT_EQ(erased_under_way(7), first) << "a seed picks the same sectors every time";
  EXPECT_NE(erased_under_way(8), first);
}

// A test that writes cells while an erase is under way writes them over the erased
// chip: the erase's change of the cells ends first, its busy time does not.
TEST_F(FlashFileTest, WritesDuringAnEraseLandOnTheErasedChip) {
  options_.erase_us = 1000;
  std::string error;
  auto chip = MakeChip(std::vector<uint8_t>(kSize, 0x00), &error);
  ASSERT_NE(chip, nullptr) << error;
  chip->WriteEnable();
  chip->ChipErase();
  chip->WriteBytes(0x10, {0x00});
  EXPECT_TRUE(chip->Busy());
  clock_.Advance(1000);
  EXPECT_EQ(chip->ReadStatus(), 0);
  std::vector<uint8_t> expected(kSize, 0xFF);
  expected[0x10] = 0x00;
  EXPECT_EQ(ReadFile(path_), expected);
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
