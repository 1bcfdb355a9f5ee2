// sim:cut=N ends the process at request N as a power cut would (SIGKILL), and the
// flash file then holds what the chip's cells held at that instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/spi.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "sim/chip.h"
#include "sim/machine.h"
#include "sim/trace_testutil.h"

namespace ktx::sim {
namespace {

constexpr uint32_t kBar5 = 0xFEBF0000;  // the default machine's first KTX740
constexpr uint32_t kChip = 64 * 1024;
constexpr uint32_t kSectors = kChip / kSectorSize;
constexpr uint64_t kEraseUs = 1000;
constexpr uint64_t kProgramUs = 40;  // the default
constexpr uint32_t kWords[] = {0x11111111, 0x22222222, 0x33333333};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The request numbers at which the script's steps begin.
struct Steps {
  size_t erase = 0;        // the data store that starts the Chip Erase
  size_t erase_over = 0;   // the first request once the erase's time has passed
  size_t program[3] = {};  // the data store of each Page Program
};

// Write Enable and Chip Erase, the erase's time passed, a Read Status; then three
// words programmed at 0, 4 and 8, each after a Write Enable.
Steps RunScript(Machine& machine) {
  HwAccess hw(&machine);
  Steps steps;
  const auto next = [&] { return machine.requests().size(); };
  // A register store is three requests: map, store, unmap.
  const auto send = [&](uint32_t command, size_t* data_store = nullptr) {
    hw.SetPhyMem(kBar5 + kSpiCommand, command);
    if (data_store != nullptr) *data_store = next() + 1;
    hw.SetPhyMem(kBar5 + kSpiData, 0);
  };
  send(kSpiCmdWriteEnable);
  send(kSpiCmdChipErase, &steps.erase);
  static_cast<VirtualClock&>(machine.clock()).Advance(kEraseUs);
  steps.erase_over = next();
  uint32_t status = 0;
  hw.SetPhyMem(kBar5 + kSpiCommand, kSpiCmdReadStatus);
  hw.GetPhyMem(kBar5 + kSpiData, &status);
  for (uint32_t i = 0; i < 3; ++i) {
    static_cast<VirtualClock&>(machine.clock()).Advance(kProgramUs);  // the last word's time
    send(kSpiCmdWriteEnable);
    hw.SetPhyMem(kBar5 + kSpiCommand, kSpiCmdPageProgram);
    hw.SetPhyMem(kBar5 + kSpiAddress, 4 * i);
    steps.program[i] = next() + 1;
    hw.SetPhyMem(kBar5 + kSpiData, kWords[i]);
  }
  return steps;
}

class PowerCutTest : public testing::Test {
 protected:
  PowerCutTest() {
    const std::string base = testing::TempDir() + "ktx740_cut_" + std::to_string(getpid());
    flash_ = base + ".bin";
    trace_ = base + ".trace";
    before_.resize(kChip);
    for (uint32_t i = 0; i < kChip; ++i) before_[i] = static_cast<uint8_t>(i / kSectorSize + 1);
  }
  ~PowerCutTest() override {
    std::remove(flash_.c_str());
    std::remove(trace_.c_str());
  }

  std::string Options(const std::string& extra) const {
    return "size=64K,erase_us=" + std::to_string(kEraseUs) + ",flash=" + flash_ + "," + extra;
  }

  // Runs the script in a child process that the cut at request `cut` ends; returns
  // the flash file it leaves.
  std::vector<uint8_t> CutAt(size_t cut, const std::string& extra = "") {
    WriteFile(flash_, before_);
    std::remove(trace_.c_str());
    const std::string options = Options("trace=" + trace_ + ",cut=" + std::to_string(cut) + extra);
    EXPECT_EXIT(
        {
          std::string error;
          auto machine = Machine::Create(options, &error);
          if (!machine) _exit(1);
          RunScript(*machine);
          _exit(0);
        },
        testing::KilledBySignal(SIGKILL), "");
    // The trace's last line is the request the cut took.
    std::vector<TraceEntry> entries;
    std::string bad;
    EXPECT_TRUE(ReadTrace(trace_, &entries, &bad)) << bad;
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().result, "cut");
      EXPECT_EQ(entries.back().number, static_cast<long long>(cut));
      EXPECT_EQ(entries.size(), cut + 1);
    }
    return ReadFile(flash_);
  }

  std::string flash_;
  std::string trace_;
  std::vector<uint8_t> before_;
};

TEST_F(PowerCutTest, TheFileHoldsWhatTheCellsHeldAtTheCut) {
  // Where the steps fall, and the run without a cut.
  WriteFile(flash_, before_);
  Steps steps;
  {
    std::string error;
    auto machine = Machine::Create(Options("seed=0"), &error);
    ASSERT_NE(machine, nullptr) << error;
    steps = RunScript(*machine);
  }
  std::vector<uint8_t> erased(kChip, 0xFF);
  std::vector<uint8_t> programmed = erased;
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t k = 0; k < 4; ++k)
      programmed[4 * i + k] = static_cast<uint8_t>(kWords[i] >> (8 * k));
  }
  ASSERT_EQ(ReadFile(flash_), programmed);
  std::vector<uint8_t> two_words = erased;
  std::copy(programmed.begin(), programmed.begin() + 8, two_words.begin());

  struct Case {
    const char* name;
    size_t cut;
    const std::vector<uint8_t>* file;  // null: half the sectors erased
  };
  const Case cases[] = {
      {"at the erase's store: nothing erased", steps.erase, &before_},
      {"during the erase", steps.erase + 1, nullptr},
      {"at the first request after the erase's time, which the chip has not seen", steps.erase_over,
       &erased},
      {"at the third word's store", steps.program[2], &two_words},
      {"after the third word's store", steps.program[2] + 1, &programmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = CutAt(c.cut);
    ASSERT_EQ(file.size(), kChip);
    if (c.file != nullptr) {
      EXPECT_TRUE(file == *c.file);
      continue;
    }
    int erased_sectors = 0;
    for (uint32_t s = 0; s < kSectors; ++s) {
      const auto begin = file.begin() + s * kSectorSize;
      const auto end = begin + kSectorSize;
      const bool all_ff = std::all_of(begin, end, [](uint8_t b) { return b == 0xFF; });
      erased_sectors += all_ff;
      EXPECT_TRUE(all_ff || std::equal(begin, end, before_.begin() + s * kSectorSize))
          << "sector " << s;
    }
    EXPECT_EQ(erased_sectors, static_cast<int>(kSectors / 2));
    // The cut's number seeds the half unless seed= says otherwise: every run of one
    // cut leaves the same file.
    EXPECT_TRUE(CutAt(c.cut) == file);
    EXPECT_TRUE(CutAt(c.cut, ",seed=" + std::to_string(c.cut)) == file);
  }
}

}  // namespace
}  // namespace ktx::sim
