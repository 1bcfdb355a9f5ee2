/*
 * Drives the SPI engine of a simulated KTX740 through physical-memory stores and loads at its BAR5
 * window, then checks what reaches the chip, what SpiData reads, and how many transactions the
 * machine refused. Build makes a fresh machine, chip and HwAccess, so each case starts with an
 * erased chip, a clear latch and no cycle under way. Run is a small script interpreter: it first
 * expands command names into command-word steps, then runs each step in order against the
 * registers or the chip. Chip contents are set and checked through the chip directly, outside the
 * engine and its timing.
 */
#include "sim/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "flash/spi.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::sim {
namespace {

// Physical address where the machine places the BAR5 window; each register access adds its offset
// to this.
constexpr uint32_t kBar5 = 0xFEBF0000;
constexpr uint16_t kLoc = PackLocation(2, 0, 0);
constexpr uint32_t kChipSize = 4096;

// Two hex digits per byte; a trailing odd digit is dropped, so "aabbc" gives {0xaa, 0xbb}.
std::vector<uint8_t> HexBytes(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// Reads n bytes from `at` modulo the contents size, so with 4096 bytes, at 0xffe and n 4 reads
// bytes 0xffe, 0xfff, 0 and 1.
std::string HexOf(const std::vector<uint8_t>& bytes, uint32_t at, size_t n) {
  std::string text;
  char two[3];
  for (size_t k = 0; k < n; ++k) {
    std::snprintf(two, sizeof two, "%02x", bytes[(at + k) % bytes.size()]);
    text += two;
  }
  return text;
}

// A KTX740 with a 4 KiB chip (40 us per word, 1.5 s erase) on a virtual clock, driven
// register by register through the access operations.
class SpiEngineTest : public testing::Test {
 protected:
  void SetUp() override { Build(ChipOptions{}); }

  // The size argument overrides any size in `options`, which is why cases pass it separately;
  // machine_ is replaced first, then hw_ is built on the new machine.
  void Build(ChipOptions options, uint32_t size = kChipSize) {
    options.size = size;
    machine_ = std::make_unique<Machine>(clock_);
    std::string error;
    ASSERT_TRUE(machine_->AddKtx740(kLoc, 0x0740, kBar5, options, &error)) << error;
    machine_->Open();
    hw_ = std::make_unique<HwAccess>(machine_.get());
  }

  Chip& chip() { return *machine_->chip(0); }

  // Runs a script of steps, one per string:
  //   "C word"  command word to SpiCommand      "A addr"  SpiAddress
  //   "W word"  store to SpiData                "R word"  load SpiData, expect word
  //   "T us"    let time pass                   "S addr bytes"  set contents directly
  //   "M addr bytes"  expect contents
  // and the commands of the flash engine by name: "RDSR", "RD" and "PP" write their
  // command word, "WREN" and "CE" write theirs and then 0 to SpiData, "RDID" is Read
  // Identification's command word.
  void Run(const std::vector<std::string>& script) {
    // Names are expanded before any step runs, so the step numbers in traces count expanded steps:
    // {"WREN", "RDSR"} becomes "C 060080FF", "W 0", "C 050880FF".
    std::vector<std::string> steps;
    for (const std::string& step : script) {
      if (step == "RDSR") {
        // Each word is the opcode in bits 31-24, the shape Accepts expects in 23-16 and 80FF in
        // 15-0; RD's E9 is a word (bits 23-22 = 3), a 3-byte address (bits 21-20 = 2), the read
        // bit 19 and the address bit 16.
        steps.push_back("C 050880FF");
      } else if (step == "RD") {
        steps.push_back("C 03E980FF");
      } else if (step == "PP") {
        steps.push_back("C 02E580FF");
      } else if (step == "RDID") {
        steps.push_back("C 9FC880FF");
      } else if (step == "WREN") {
        // Write Enable and Chip Erase only run on a store to SpiData, so a 0 is stored after the
        // command word.
        steps.insert(steps.end(), {"C 060080FF", "W 0"});
      } else if (step == "CE") {
        steps.insert(steps.end(), {"C C70080FF", "W 0"});
      } else {
        steps.push_back(step);
      }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i << " \"" << steps[i] << "\"");
      std::istringstream in(steps[i]);
      char op = 0;
      std::string a;
      std::string b;
      in >> op >> a >> b;
      ASSERT_FALSE(a.empty()) << "bad step";
      // Every operand is hex except the time of "T", which is parsed again in decimal, so "T 40"
      // is 40 us.
      const uint32_t n = static_cast<uint32_t>(std::strtoull(a.c_str(), nullptr, 16));
      uint32_t value = 0;
      switch (op) {
        case 'C':
          ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, n));
          break;
        case 'A':
          ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiAddress, n));
          break;
        case 'W':
          ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiData, n));
          break;
        case 'R':
          ASSERT_TRUE(hw_->GetPhyMem(kBar5 + kSpiData, &value));
          EXPECT_EQ(value, n) << std::hex << value << " != " << n;
          break;
        case 'T':
          clock_.Advance(std::strtoull(a.c_str(), nullptr, 10));
          break;
        case 'S':
          // Bypasses the engine: no Write Enable, no busy time, and bytes are written as given
          // rather than only clearing bits.
          chip().WriteBytes(n, HexBytes(b));
          break;
        case 'M':
          // Compares lowercase hex text, so expected bytes must be written in lowercase.
          EXPECT_EQ(HexOf(chip().contents(), n, b.size() / 2), b);
          break;
        default:
          FAIL() << "bad step";
      }
    }
  }

  VirtualClock clock_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<HwAccess> hw_;
};

TEST_F(SpiEngineTest, Commands) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    int refused;
  };
  // Bytes 11 22 33 44 at 0x10 read as 0x44332211; at 0x11 the word takes 22 33 44 and the
  // still-erased byte at 0x14, giving 0xff443322.
  const Case cases[] = {
      {"idle status", {"RDSR", "R 0"}, 0},
      {"write enable sets WEL", {"WREN", "RDSR", "R 2", "R 2"}, 0},
      {"read data, lowest address in bits 7-0",
       {"S 10 11223344", "RD", "A 10", "R 44332211", "A 11", "R ff443322"},
       0},
      {"read wraps at the chip size", {"S ffe aabb", "S 0 ccdd", "RD", "A ffe", "R ddccbbaa"}, 0},
      {"address is 24 bits on the wire", {"S 10 01020304", "RD", "A 7f000010", "R 04030201"}, 0},
      {"program without WEL is ignored", {"PP", "A 10", "W 12345678", "T 100", "M 10 ffffffff"}, 0},
      {"program", {"WREN", "PP", "A 10", "W 12345678", "T 40", "M 10 78563412", "RDSR", "R 0"}, 0},
      {"program only clears bits",
       {"S 20 0f0ff0ff", "WREN", "PP", "A 20", "W 00ff0ff0", "T 40", "M 20 000ff000"},
       0},
      {"program wraps within its 256-byte page",
       {"WREN", "PP", "A 1fe", "W 44332211", "T 40", "M 1fe 1122", "M 100 3344", "M 200 ffff"},
       0},
      {"WEL clears after a program",
       {"WREN", "PP", "A 0", "W 0", "T 40", "PP", "A 4", "W 0", "T 40", "M 0 00000000ffffffff"},
       0},
      {"WIP and WEL while a word programs",
       {"WREN", "PP", "A 0", "W 0", "RDSR", "R 3", "T 39", "R 3", "T 1", "R 0"},
       0},
      {"commands while WIP is set are ignored",
       {"WREN", "PP", "A 0", "W 0", "WREN", "PP", "A 4", "W 0", "RD", "A 0", "R ffffffff", "T 40",
        "M 0 00000000ffffffff", "RDSR", "R 0"},
       0},
      {"erase without WEL is ignored", {"S 0 00", "CE", "M 0 00", "RDSR", "R 0"}, 0},
      {"erase",
       {"S 0 0011", "S ffc 00", "WREN", "CE", "RDSR", "R 3", "T 1499999", "R 3", "T 1", "R 0",
        "M 0 ffff", "M ffc ff"},
       0},
      {"unknown opcodes are ignored",
       {"C AB0880FF", "R ffffffff", "WREN", "C 202180FF", "A 0", "W 0", "RDSR", "R 2"},
       0},
      {"a shape that does not fit the opcode is refused",
       {"S 0 11223344", "C 03E580FF", "R ffffffff", "C 03A980FF", "R ffffffff", "C 05C880FF",
        "R ffffffff", "C 060480FF", "W 0", "RDSR", "R 0"},
       4},
      {"low half and bit 17 must be as the engine wants",
       {"C 060000FF", "W 0", "C 06008000", "W 0", "C 060280FF", "W 0", "RDSR", "R 0"},
       3},
      {"data access in the wrong direction is refused",
       {"RDSR", "W 0", "C 060080FF", "R ffffffff", "RDSR", "R 0", "WREN", "PP", "A 0", "R ffffffff",
        "M 0 ffffffff", "RD", "A 0", "W 0", "T 100", "M 0 ffffffff"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt per case so the refused count and chip state start from zero.
    Build(ChipOptions{});
    Run(c.steps);
    EXPECT_EQ(machine_->RefusedTransactions(), c.refused);
  }
}

TEST_F(SpiEngineTest, TheFlashEnginesCommandWordsAreAccepted) {
  Run({"S 0 a1a2a3a4"});
  uint32_t value = 0;
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdWriteEnable));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiData, 0));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdReadStatus));
  ASSERT_TRUE(hw_->GetPhyMem(kBar5 + kSpiData, &value));
  EXPECT_EQ(value, 0x02u);
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdPageProgram));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiAddress, 0));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiData, 0x0000FFFF));
  clock_.Advance(40);
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdReadData));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiAddress, 0));
  ASSERT_TRUE(hw_->GetPhyMem(kBar5 + kSpiData, &value));
  // Programming 0x0000FFFF over a1 a2 a3 a4 keeps the low two bytes and clears the high two, since
  // programming only clears bits: the read gives 0x0000a2a1.
  EXPECT_EQ(value, 0x0000a2a1u);
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdWriteEnable));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiData, 0));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiCommand, kSpiCmdChipErase));
  ASSERT_TRUE(hw_->SetPhyMem(kBar5 + kSpiData, 0));
  // Both counts are taken with the erase still under way; no time passes after it.
  EXPECT_EQ(chip().chip_erases(), 1);
  EXPECT_EQ(chip().page_programs(), 1);
  EXPECT_EQ(machine_->RefusedTransactions(), 0);
}

TEST_F(SpiEngineTest, ChipFaults) {
  struct Case {
    const char* what;
    ChipOptions options;
    std::vector<std::string> steps;
  };
  ChipOptions none;
  none.present = false;
  ChipOptions stuck_wip;
  stuck_wip.wip_stuck = true;
  ChipOptions stuck_bits;
  // Stuck bits apply to the word as written at its address: a zero word at 0 leaves bytes 01 00 00
  // 80, and one at 5 leaves bytes 5 to 8 the same while byte 4 stays ff.
  stuck_bits.stuck_bits = 0x80000001;
  ChipOptions fast;
  fast.program_word_us = 0;
  fast.erase_us = 0;
  const Case cases[] = {
      {"no chip",
       none,
       {"S 0 00000000", "RDSR", "R ff", "RD", "A 0", "R ffffffff", "WREN", "CE", "M 0 00000000"}},
      {"WIP stuck",
       stuck_wip,
       {"S 0 00000000", "RDSR", "R 1", "T 10000000", "R 1", "WREN", "RDSR", "R 1", "RD", "A 0",
        "R ffffffff"}},
      {"stuck bits stay 1 in every word",
       stuck_bits,
       {"WREN", "PP", "A 0", "W 0", "T 40", "WREN", "PP", "A 5", "W 0", "T 40",
        "M 0 01000080ff00008001"}},
      {"no busy time",
       fast,
       {"WREN", "CE", "RDSR", "R 0", "WREN", "PP", "A 0", "W 0", "RDSR", "R 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.options);
    Run(c.steps);
  }
}

// Read Identification: manufacturer, memory type and capacity in bits 7-0, 15-8 and
// 23-16, the manufacturer again in 31-24; all ones while busy or from a chip that
// does not know the command.
TEST_F(SpiEngineTest, ReadIdentification) {
  struct Case {
    const char* what;
    uint32_t size;
    bool identifies;
    std::vector<std::string> steps;
  };
  // The capacity byte in these cases is log2 of the size: 4096 gives 0x0c, 512 KiB 0x13, 16 MiB
  // 0x18.
  const Case cases[] = {
      {"4 KiB", 4096, true, {"RDID", "R 5e0c405e"}},
      {"512 KiB", 512 * 1024, true, {"RDID", "R 5e13405e"}},
      {"16 MiB", 16 * 1024 * 1024, true, {"RDID", "R 5e18405e"}},
      {"busy erasing", 4096, true, {"WREN", "CE", "RDID", "R ffffffff", "T 1500000", "R 5e0c405e"}},
      {"does not identify", 4096, false, {"RDID", "R ffffffff", "RDSR", "R 0"}},
      // The engine's command word table knows the shape: a word read, no address.
      {"with an address shape", 4096, true, {"C 9FE980FF", "R ffffffff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipOptions options;
    options.identifies = c.identifies;
    Build(options, c.size);
    Run(c.steps);
    // Only 9F with shape E9 should be refused, since Accepts requires C8 for that opcode; the bool
    // compares as 1 or 0.
    EXPECT_EQ(machine_->RefusedTransactions(), c.what == std::string("with an address shape"));
  }
  EXPECT_EQ(kSpiCmdReadId, 0x9FC880FFu);
}

// The Write Enable Latch: set by Write Enable, read as 1 until the cycle that took it
// ends; a program or erase without it is ignored.
TEST_F(SpiEngineTest, WriteEnableLatch) {
  // Erase without the latch leaves contents alone; with it status reads 3 until 1.5 s pass, then 0
  // and all ones; an unlatched program is ignored, a latched one reads 3 for 40 us.
  Run({"S 0 00000000", "RDSR", "R 0",  "CE",   "T 1500000",    "M 0 00000000", "WREN",
       "RDSR",         "R 2",  "CE",   "RDSR", "R 3",          "T 1500000",    "R 0",
       "M 0 ffffffff", "PP",   "A 0",  "W 0",  "M 0 ffffffff", "WREN",         "PP",
       "A 0",          "W 0",  "RDSR", "R 3",  "T 40",         "R 0",          "M 0 00000000"});
}

// A function without an SPI engine behind its BAR5: every register reads 0, stores
// go nowhere.
TEST_F(SpiEngineTest, NoEngine) {
  Run({"S 0 a1a2a3a4"});
  // Contents were set before this, so the final "M" shows the erase never reached the chip.
  machine_->RemoveSpiEngine(kLoc);
  Run({"RDSR", "R 0", "WREN", "RDSR", "R 0", "RDID", "R 0", "RD", "A 0", "R 0", "CE",
       "M 0 a1a2a3a4"});
  uint32_t value = 1;
  ASSERT_TRUE(hw_->GetPhyMem(kBar5 + kSpiCommand, &value));
  EXPECT_EQ(value, 0u);
  // Nothing is refused because, without the engine, SpiData accesses return before the command
  // word is checked.
  EXPECT_EQ(machine_->RefusedTransactions(), 0);
}

TEST_F(SpiEngineTest, SwitchesCanChangeMidway) {
  Run({"WREN", "RDSR", "R 2"});
  // The latch set by WREN survives the chip going absent and back: with WIP stuck status reads 3,
  // and 2 again once cleared.
  chip().set_present(false);
  Run({"RDSR", "R ff"});
  chip().set_present(true);
  chip().set_wip_stuck(true);
  Run({"RDSR", "R 3"});
  chip().set_wip_stuck(false);
  Run({"RDSR", "R 2"});
}

}  // namespace
}  // namespace ktx::sim
