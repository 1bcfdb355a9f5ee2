/*
 * Checks that Machine::Create turns a comma-separated option string into a simulated machine, or
 * else returns a null pointer and an error that quotes the option at fault. Table-driven cases
 * cover several areas: rejected strings and their exact messages, and per-chip switches that ctl
 * aims at one KTX740. Others cover identification and SPI engine switches read at each
 * controller's BAR5, and the number of functions set by empty and count. The rest cover fault
 * switches and clock choice, the erase seed and trace file, and the default flash images. Each
 * case runs under SCOPED_TRACE with its option string, so a failure names the string that caused
 * it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "flash/spi.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/host.h"
#include "sim/machine.h"

namespace ktx::sim {
namespace {

// Each case must make Create return null and leave exactly the given message. The message quotes
// the token as written, so 'size' and 'size=' give different text. Sizes fail outside 4K..16M (2K,
// 32M) or when they are not a power of two (12Q, 3000). failread rejects device 0x20 and function
// 8, which are past the PCI ranges of 0..1F and 0..7.
TEST(MachineOptionsTest, ErrorsNameTheOption) {
  struct Case {
    const char* options;
    const char* error;
  };
  // The default machine has two KTX740s, so ctl accepts 0 and 1 only. With "empty,count=1" there
  // is one controller, and the message switches to the singular. flash2 names a third controller
  // and is rejected the same way.
  const Case cases[] = {
      {"bogus", "unknown sim option 'bogus'"},
      {"size=512K,Nochip", "unknown sim option 'Nochip'"},
      {"flashx=a.bin", "unknown sim option 'flashx=a.bin'"},
      {"size", "sim option 'size': needs a value"},
      {"size=", "sim option 'size=': needs a value"},
      {"size=12Q",
       "sim option 'size=12Q': the chip size must be a power of two from 4K to 16M, e.g. 512K or "
       "1M"},
      {"size=3000",
       "sim option 'size=3000': the chip size must be a power of two from 4K to 16M, e.g. 512K or "
       "1M"},
      {"size=32M",
       "sim option 'size=32M': the chip size must be a power of two from 4K to 16M, e.g. 512K or "
       "1M"},
      {"size=2K",
       "sim option 'size=2K': the chip size must be a power of two from 4K to 16M, e.g. 512K or "
       "1M"},
      {"nochip=1", "sim option 'nochip=1': takes no value"},
      {"realtime=", "sim option 'realtime=': takes no value"},
      {"program_us=abc", "sim option 'program_us=abc': expected a time in microseconds"},
      {"erase_ms=-1", "sim option 'erase_ms=-1': expected a time in milliseconds"},
      {"stuckbits=0x1FFFFFFFF",
       "sim option 'stuckbits=0x1FFFFFFFF': expected a 32-bit hexadecimal mask, e.g. 0x00000100"},
      {"failmap=febf00zz",
       "sim option 'failmap=febf00zz': expected a 32-bit hexadecimal physical address, e.g. "
       "febf00b4"},
      {"failread=02:20.0",
       "sim option 'failread=02:20.0': expected a location BB:DD.F, e.g. 02:00.0"},
      {"failread=2.0", "sim option 'failread=2.0': expected a location BB:DD.F, e.g. 02:00.0"},
      {"failread=02:00.8",
       "sim option 'failread=02:00.8': expected a location BB:DD.F, e.g. 02:00.0"},
      {"failrequest=-1", "sim option 'failrequest=-1': expected a request number from 0"},
      {"cut=1e3", "sim option 'cut=1e3': expected a request number from 0"},
      {"seed=x", "sim option 'seed=x': expected a number from 0"},
      {"trace=", "sim option 'trace=': needs a value"},
      {"count=257",
       "sim option 'count=257': expected a number of extra KTX740 controllers from 0 to 256"},
      {"ctl=2", "sim option 'ctl=2': no such KTX740 (there are 2 KTX740 controllers)"},
      {"empty,count=1,ctl=1", "sim option 'ctl=1': no such KTX740 (there is 1 KTX740 controller)"},
      {"flash2=x.bin",
       "sim option 'flash2=x.bin': no such KTX740 (there are 2 KTX740 controllers)"},
      {"nochip,,wipstuck", "sim options 'nochip,,wipstuck': an empty option between commas"},
      {"nochip,", "sim options 'nochip,': an empty option between commas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    // Both outputs are checked: the null machine and the filled error string.
    EXPECT_EQ(Machine::Create(c.options, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

// A chip switch with no ctl applies to both KTX740s, while ctl=N confines it to controller N. ctl
// works whether it comes before the switch ("ctl=0,wipstuck") or after it ("nochip,ctl=1").
TEST(MachineOptionsTest, ChipOptionsAndAiming) {
  struct Case {
    const char* options;
    // Per KTX740 (first, second): present, wip stuck, stuck bits, size, power state.
    bool present[2];
    bool wip_stuck[2];
    uint32_t stuck_bits[2];
    uint32_t size;
    // Power state numbers as the options name them: 0 for d0, 3 for d3hot.
    uint8_t power[2];
    uint64_t program_us;
    uint64_t erase_us;
  };
  // Defaults, from the first row: 512K, program 40 us, erase 1500000 us, and the second controller
  // in state 3. Traced: erase_ms=2 gives erase_us 2000, size=0x1000 is read as hex and gives 4096,
  // and stuckbits=100 is read as hex and gives 0x100.
  const Case cases[] = {
      {"", {true, true}, {false, false}, {0, 0}, 512 * 1024, {0, 3}, 40, 1500000},
      {"size=1M,program_us=10,erase_ms=2",
       {true, true},
       {false, false},
       {0, 0},
       1 << 20,
       {0, 3},
       10,
       2000},
      {"size=0x1000,erase_us=7", {true, true}, {false, false}, {0, 0}, 4096, {0, 3}, 40, 7},
      {"size=64k", {true, true}, {false, false}, {0, 0}, 64 * 1024, {0, 3}, 40, 1500000},
      {"nochip", {false, false}, {false, false}, {0, 0}, 512 * 1024, {0, 3}, 40, 1500000},
      {"nochip,ctl=1", {true, false}, {false, false}, {0, 0}, 512 * 1024, {0, 3}, 40, 1500000},
      {"ctl=0,wipstuck,stuckbits=100",
       {true, true},
       {true, false},
       {0x100, 0},
       512 * 1024,
       {0, 3},
       40,
       1500000},
      {"d3hot", {true, true}, {false, false}, {0, 0}, 512 * 1024, {3, 3}, 40, 1500000},
      {"d0,ctl=1", {true, true}, {false, false}, {0, 0}, 512 * 1024, {0, 0}, 40, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    auto machine = Machine::Create(c.options, &error);
    ASSERT_NE(machine, nullptr) << error;
    ASSERT_EQ(machine->Ktx740Count(), 2);
    // 02:00.0 and 05:00.0 are the two default KTX740s, in the same order as chip(0) and chip(1).
    const uint16_t locations[] = {PackLocation(2, 0, 0), PackLocation(5, 0, 0)};
    for (int i = 0; i < 2; ++i) {
      const ChipOptions& o = machine->chip(i)->options();
      EXPECT_EQ(o.present, c.present[i]) << i;
      EXPECT_EQ(o.wip_stuck, c.wip_stuck[i]) << i;
      EXPECT_EQ(o.stuck_bits, c.stuck_bits[i]) << i;
      EXPECT_EQ(o.size, c.size) << i;
      EXPECT_EQ(o.program_word_us, c.program_us) << i;
      EXPECT_EQ(o.erase_us, c.erase_us) << i;
      EXPECT_EQ(machine->PowerState(locations[i]), c.power[i]) << i;
    }
  }
}

// noid: the chip does not answer Read Identification; nospi: the controller's BAR5
// has no SPI engine. Each aimed with ctl like the other chip switches.
TEST(MachineOptionsTest, IdentificationAndEngineSwitches) {
  // Each id holds the value read back after the command. nospi makes that controller's data
  // register read 0.
  struct Case {
    const char* options;
    uint32_t id[2];  // what Read Identification reads at each KTX740's BAR5
  };
  // With size=16M, the second controller's identification differs from the one seen at the default
  // 512K.
  const Case cases[] = {
      {"", {0x5E13405E, 0x5E13405E}},
      {"noid", {0xFFFFFFFF, 0xFFFFFFFF}},
      {"noid,ctl=1", {0x5E13405E, 0xFFFFFFFF}},
      {"size=16M,nospi,ctl=0", {0, 0x5E18405E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    auto machine = Machine::Create(c.options, &error);
    ASSERT_NE(machine, nullptr) << error;
    HwAccess hw(machine.get());
    // These are the default BAR5 bases of the two KTX740s, as DefaultMachineTest lists them.
    const uint32_t bar5s[] = {0xFEBF0000, 0xFE7F0000};
    for (int i = 0; i < 2; ++i) {
      // The value starts at 1, so a load that never wrote it cannot pass for the expected 0 of the
      // nospi case.
      uint32_t value = 1;
      // The command store and the data load are separate physical accesses, each with its own map
      // and unmap.
      ASSERT_TRUE(hw.SetPhyMem(bar5s[i] + kSpiCommand, kSpiCmdReadId));
      ASSERT_TRUE(hw.GetPhyMem(bar5s[i] + kSpiData, &value));
      EXPECT_EQ(value, c.id[i]) << i;
    }
  }
}

// empty removes every function, and count adds extra KTX740s. Traced: the default has 5 functions
// (2 KTX740s), "empty,count=3" has 3 functions, and "count=64" has 64 + 2 = 66 KTX740s and 64 + 5
// = 69 functions.
TEST(MachineOptionsTest, MachineShape) {
  struct Case {
    const char* options;
    int ktx740s;
    int functions;
  };
  const Case cases[] = {
      {"", 2, 5},
      {"empty", 0, 0},
      {"empty,count=3", 3, 3},
      {"count=64", 66, 69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    auto machine = Machine::Create(c.options, &error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_EQ(machine->Ktx740Count(), c.ktx740s);
    int functions = 0;
    // The loop scans all 65536 packed locations, and Config returns null where no function sits.
    for (uint32_t location = 0; location <= 0xFFFF; ++location) {
      functions += machine->Config(static_cast<uint16_t>(location)) != nullptr;
    }
    EXPECT_EQ(functions, c.functions);
    // Every KTX740 answers at its own BAR5 with an idle chip.
    HwAccess hw(machine.get());
    std::vector<uint32_t> bars;
    for (uint32_t location = 0; location <= 0xFFFF; ++location) {
      const uint8_t* config = machine->Config(static_cast<uint16_t>(location));
      // Offset 0x0B is the PCI base class byte. The filter keeps mass-storage functions whose low
      // vendor byte matches MakerVendorId, which skips the maker's class 0x0C function at 03:00.0.
      if (config == nullptr || config[0x0B] != 0x01 || config[0] != (MakerVendorId & 0xFF))
        continue;
      uint32_t bar5 = 0;
      ASSERT_TRUE(hw.PciReadD(static_cast<uint16_t>(location), kPciBar5, &bar5));
      uint32_t status = 0xAA;
      // A store of this fixed value at offset 0xB4 and a load at 0xCC must read 0 on every
      // controller, each at its own BAR5.
      ASSERT_TRUE(hw.SetPhyMem(bar5 + 0xB4, 0x050880FF));
      ASSERT_TRUE(hw.GetPhyMem(bar5 + 0xCC, &status));
      EXPECT_EQ(status, 0u) << std::hex << bar5;
      bars.push_back(bar5);
    }
    // The match count equals Ktx740Count, so every added controller carries this class and vendor.
    EXPECT_EQ(static_cast<int>(bars.size()), c.ktx740s);
  }
}

// Requests are numbered from 0. failrequest=1 fails only the second request, the first data read.
// failread fails data reads while 05:00.0 is latched, but the address write still succeeds.
// failmap fails only a map at exactly febf00cc, so febf00c0 maps, loads and unmaps.
TEST(MachineOptionsTest, FaultsAndClock) {
  std::string error;
  auto machine = Machine::Create("failmap=febf00cc,failread=05:00.0,failrequest=1", &error);
  ASSERT_NE(machine, nullptr) << error;
  HwAccess hw(machine.get());
  uint16_t vendor = 0;
  uint32_t value = 0;
  EXPECT_FALSE(hw.PciReadW(PackLocation(2, 0, 0), 0, &vendor)) << "request 1";
  EXPECT_TRUE(hw.PciReadW(PackLocation(2, 0, 0), 0, &vendor));
  EXPECT_FALSE(hw.PciReadW(PackLocation(5, 0, 0), 0, &vendor));
  EXPECT_FALSE(hw.GetPhyMem(0xFEBF00CC, &value));
  EXPECT_TRUE(hw.GetPhyMem(0xFEBF00C0, &value));
  // Eight bytes hold four hex digits plus the terminator, in the same lowercase form the request
  // log prints.
  char maker[8];
  std::snprintf(maker, sizeof maker, "%04x", MakerVendorId);
  // A failed map is followed by no load and no unmap.
  EXPECT_EQ(machine->RequestStrings(),
            (std::vector<std::string>{"out cf8 80020000/4", "in cfc/2 FAIL", "out cf8 80020000/4",
                                      "in cfc/2 = " + std::string(maker), "out cf8 80050000/4",
                                      "in cfc/2 FAIL", "map febf00cc/4 FAIL", "map febf00c0/4",
                                      "ld febf00c0 = 00000000", "unmap febf00c0"}));

  // The clocks are compared by address: realtime hands the machine the process-wide RealClock, and
  // otherwise it gets a clock of its own.
  EXPECT_NE(&machine->clock(), &RealClock()) << "virtual time by default";
  auto realtime = Machine::Create("realtime", &error);
  ASSERT_NE(realtime, nullptr) << error;
  EXPECT_EQ(&realtime->clock(), &RealClock());
}

// The seed of an interrupted erase: seed=, else the cut's request number, else 0. The
// trace file is opened when the machine is built; one that cannot be is the
// machine's failure, with the system's reason.
TEST(MachineOptionsTest, TraceCutAndSeed) {
  struct Case {
    const char* options;
    uint64_t seed;
  };
  // Traced: cut=5000000 alone seeds 5000000, and seed=9 overrides it.
  const Case cases[] = {
      {"", 0}, {"cut=5000000", 5000000}, {"cut=5000000,seed=9", 9}, {"seed=3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string error;
    auto machine = Machine::Create(c.options, &error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_EQ(machine->chip(0)->options().erase_seed, c.seed);
    EXPECT_EQ(machine->chip(1)->options().erase_seed, c.seed);
  }

  const std::string path = testing::TempDir() + "ktx740_options_trace.txt";
  // The file is removed first, so the line read back comes from this machine only, since tracing
  // appends.
  std::remove(path.c_str());
  std::string error;
  auto machine = Machine::Create("trace=" + path, &error);
  ASSERT_NE(machine, nullptr) << error;
  uint32_t value = 0;
  EXPECT_TRUE(machine->PortRead(kPciAddressPort, &value, 4));
  // The machine is destroyed before its file is read.
  machine.reset();
  std::ifstream in(path);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  // The fields are: process id, request number, kind, 4-digit port, width, 8-digit value, outcome.
  // The address port reads 0 before any address write.
  EXPECT_EQ(line, std::to_string(CurrentProcessId()) + " 0 in 0cf8 4 00000000 ok");
  in.close();
  std::remove(path.c_str());

  const std::string missing = testing::TempDir() + "no-such-folder/t.txt";
  EXPECT_EQ(Machine::Create("trace=" + missing, &error), nullptr);
  const std::string start = "cannot open trace file " + missing + ": ";
  // rfind(start, 0) == 0 is a prefix check, and the size check demands some reason text after the
  // colon.
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  EXPECT_GT(error.size(), start.size());
}

// A location reads as --at and config read it, the domain "0000:" in front included.
TEST(MachineOptionsTest, FailReadTakesTheDomain) {
  std::string error;
  auto machine = Machine::Create("failread=0000:05:00.0", &error);
  ASSERT_NE(machine, nullptr) << error;
  HwAccess hw(machine.get());
  uint16_t vendor = 0;
  // 02:00.0 still reads, and only 05:00.0 fails, so "0000:05:00.0" names the same function as
  // "05:00.0".
  EXPECT_TRUE(hw.PciReadW(PackLocation(2, 0, 0), 0, &vendor));
  EXPECT_FALSE(hw.PciReadW(PackLocation(5, 0, 0), 0, &vendor));
}

// Chip 0 holds the default image: the vendor ID in little-endian bytes 2 and 3, and 8-byte entries
// from 0 to 0x78 where only the last has bit 3 of its fourth byte set. It also holds a
// little-endian dword at 0x7C.
TEST(MachineOptionsTest, DefaultFlashContents) {
  std::string error;
  auto machine = Machine::Create("", &error);
  ASSERT_NE(machine, nullptr) << error;
  const std::vector<uint8_t>& first = machine->chip(0)->contents();
  EXPECT_EQ(first[2] | first[3] << 8, MakerVendorId);
  EXPECT_EQ(first[0x78 + 3] & 0x08, 0x08) << "end marker";
  for (uint32_t at = 8; at < 0x78; at += 8) EXPECT_EQ(first[at + 3] & 0x08, 0) << at;
  // That dword is 0x8000, the offset where the bytes 0x55 and 0xAA checked below sit.
  EXPECT_EQ(first[0x7C] | first[0x7D] << 8 | first[0x7E] << 16 | first[0x7F] << 24, 0x8000);
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 0x80, first.begin() + 0x84),
            (std::vector<uint8_t>{1, 0, 2, 5}));
  EXPECT_EQ(first[0x8000], 0x55);
  EXPECT_EQ(first[0x8001], 0xAA);
  // The image ends in erased 0xFF bytes.
  EXPECT_EQ(first.back(), 0xFF);
  // The second controller's chip is fully erased, 512K bytes of 0xFF.
  EXPECT_EQ(machine->chip(1)->contents(), std::vector<uint8_t>(512 * 1024, 0xFF));
  // Asking for a chip past the last controller returns null.
  EXPECT_EQ(machine->chip(2), nullptr);
}

}  // namespace
}  // namespace ktx::sim
