/*
 * Exercises Machine as a simulated host. The parts covered are the PCI configuration mechanism
 * through the address port 0xCF8 and data ports 0xCFC..0xCFF, physical mappings handed out as
 * tokens, KTX740 BAR5 decode, the power management capability, request log strings, trace file
 * lines and fault switches. The fixture builds a machine on a VirtualClock, adds one function at
 * 01:01.0 whose configuration bytes follow a known pattern, opens the machine and wraps it in
 * HwAccess. Tests drive PortWrite, PortRead and MapPhysical directly or go through HwAccess, then
 * compare the machine's request log, whose numbering the fault switches count in.
 */
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/host.h"

namespace ktx::sim {
namespace {

using Strings = std::vector<std::string>;

// The location packs as bus << 8 | device << 3 | function. Traced: 0x100 | 0x08 | 0 = 0x0108, and
// 0xFFFF is ff:1f.7.
constexpr uint16_t kLoc = PackLocation(1, 1, 0);  // 0x0108
// This is the BAR5 given to each KTX740 the tests add, and the base used by the memory tests.
constexpr uint32_t kBar5 = 0xFEBF0000;

class MachineTest : public testing::Test {
 protected:
  // Members initialize in declaration order, so clock_ must be declared before machine_, which
  // takes it, and machine_ before hw_, which points at it.
  MachineTest() : machine_(clock_), hw_(&machine_) {
    // Register r of the test function holds r ^ 0x5A.
    uint8_t* config = machine_.AddFunction(kLoc, 0x1234, 0x5678, 0x010601);
    // Every one of the 256 bytes is overwritten, including the IDs AddFunction wrote. Traced: the
    // vendor reads 0x00 ^ 0x5A and 0x01 ^ 0x5A, giving 0x5B5A.
    for (int r = 0; r < 256; ++r) config[r] = static_cast<uint8_t>(r ^ 0x5A);
    // Functions are added before the machine is opened, since a closed machine refuses every
    // request.
    machine_.Open();
  }

  // One data-port read after latching `address`, as a request would make it.
  bool ReadData(uint32_t address, uint16_t port, uint8_t width, uint32_t* value) {
    // A failed latch write is reported here, so the caller sees only the data read's result.
    EXPECT_TRUE(machine_.PortWrite(kPciAddressPort, address, 4));
    return machine_.PortRead(port, value, width);
  }

  VirtualClock clock_;
  Machine machine_;
  HwAccess hw_;
};

// Builds the little-endian value a read of `width` bytes at `reg` should return. Traced:
// Pattern(0x34, 2) = (0x35 ^ 0x5A) << 8 | (0x34 ^ 0x5A) = 0x6F6E.
uint32_t Pattern(unsigned reg, unsigned width) {
  uint32_t value = 0;
  for (unsigned k = 0; k < width; ++k) value |= ((reg + k) ^ 0x5Au) << (8 * k);
  return value;
}

// Data port 0xCFC + k reads from byte k of the latched double word. Traced: latch register 0x34
// and port 0xCFD read register 0x35, and latch 0xFC with port 0xCFF reads the last byte, 0xFF.
TEST_F(MachineTest, DataPortByteLanes) {
  struct Case {
    uint8_t reg;  // register in the latched address
    uint16_t port;
    uint8_t width;
    bool ok;
    uint32_t expected;  // low `width` bytes
  };
  const Case cases[] = {
      {0x34, 0xCFC, 4, true, Pattern(0x34, 4)},
      {0x34, 0xCFC, 1, true, Pattern(0x34, 1)},
      {0x34, 0xCFD, 1, true, Pattern(0x35, 1)},
      {0x34, 0xCFE, 1, true, Pattern(0x36, 1)},
      {0x34, 0xCFF, 1, true, Pattern(0x37, 1)},
      {0x34, 0xCFC, 2, true, Pattern(0x34, 2)},
      {0x34, 0xCFD, 2, true, Pattern(0x35, 2)},
      {0x34, 0xCFE, 2, true, Pattern(0x36, 2)},
      {0xFC, 0xCFF, 1, true, Pattern(0xFF, 1)},
      {0x00, 0xCFC, 4, true, Pattern(0x00, 4)},
      // A read must stay inside the double word; widths are 1, 2 or 4.
      {0x34, 0xCFF, 2, false, 0},
      {0x34, 0xCFD, 4, false, 0},
      {0x34, 0xCFE, 4, false, 0},
      {0x34, 0xCFC, 3, false, 0},
      {0x34, 0xCFC, 0, false, 0},
      {0x34, 0xD00, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reg " << std::hex << int{c.reg} << " port " << c.port
                                    << " width " << int{c.width});
    uint32_t value = 0;
    ASSERT_EQ(ReadData(ConfigAddress(kLoc, c.reg), c.port, c.width, &value), c.ok);
    if (!c.ok) continue;
    // Width 4 is special-cased because 1u << 32 is undefined.
    const uint32_t mask = c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
    EXPECT_EQ(value & mask, c.expected);
    // The bytes above the width are not the register's: a caller must mask them.
    if (c.width < 4) {
      // PortRead fills each byte above the width with 0xA5.
      EXPECT_EQ(value & ~mask, 0xA5A5A5A5 & ~mask);
    }
  }
}

// Every case is a successful read of all ones at the given width. This covers a cleared enable
// bit, an absent function, the top location and reserved bits 24 or 30 set.
TEST_F(MachineTest, AllOnesWhereNoFunctionAnswers) {
  struct Case {
    const char* what;
    uint32_t address;
  };
  const Case cases[] = {
      {"enable bit clear", ConfigAddress(kLoc, 0) & ~kPciEnableBit},
      {"no function at 01:01.1", ConfigAddress(PackLocation(1, 1, 1), 0)},
      {"no function at ff:1f.7", ConfigAddress(0xFFFF, 0)},
      {"reserved bit 24 set", ConfigAddress(kLoc, 0) | 0x01000000},
      {"reserved bit 30 set", ConfigAddress(kLoc, 0) | 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint8_t width : {1, 2, 4}) {
      uint32_t value = 0;
      // The read itself still succeeds, and absence shows only in the value.
      ASSERT_TRUE(ReadData(c.address, kPciDataPort, width, &value));
      const uint32_t mask = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
      EXPECT_EQ(value & mask, mask) << "width " << int{width};
    }
  }
  // Nothing is latched before the first address write.
  Machine fresh(clock_);
  // A latch of 0 with its enable bit set would address this function at 00:00.0, so the all-ones
  // read shows the first latch has that bit clear.
  fresh.AddFunction(0, 0x1234, 0x5678, 0);
  fresh.Open();
  uint32_t value = 0;
  ASSERT_TRUE(fresh.PortRead(kPciDataPort, &value, 4));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

// Only a width-4 access to 0xCF8 is accepted. The data ports refuse writes, and other ports,
// including 0xCFB, refuse both reads and writes.
TEST_F(MachineTest, AddressPortAndOtherPorts) {
  struct Case {
    const char* what;
    bool write;
    uint16_t port;
    uint8_t width;
    bool ok;
  };
  const Case cases[] = {
      {"address write, width 4", true, 0xCF8, 4, true},
      {"address write, width 1", true, 0xCF8, 1, false},
      {"address write, width 2", true, 0xCF8, 2, false},
      {"address read, width 4", false, 0xCF8, 4, true},
      {"address read, width 1", false, 0xCF8, 1, false},
      {"data write", true, 0xCFC, 4, false},
      {"data write, byte", true, 0xCFF, 1, false},
      {"port 80 write", true, 0x80, 1, false},
      {"port 80 read", false, 0x80, 1, false},
      {"port cfb read", false, 0xCFB, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The latch is reset each case, so the readback shows whether that case moved it.
    ASSERT_TRUE(machine_.PortWrite(kPciAddressPort, 0x80000000, 4));
    uint32_t value = 0x11223344;
    const bool ok = c.write ? machine_.PortWrite(c.port, value, c.width)
                            : machine_.PortRead(c.port, &value, c.width);
    EXPECT_EQ(ok, c.ok);
    // Only the width-4 write moves the latch.
    ASSERT_TRUE(machine_.PortRead(kPciAddressPort, &value, 4));
    EXPECT_EQ(value, c.write && c.ok ? 0x11223344u : 0x80000000u);
  }
}

// HwAccess latches the register with its low two bits cleared and reads from port 0xCFC plus those
// bits. Traced: register 0x37 as a byte becomes latch 0x34 and port 0xCFF, and register 0x02 as a
// word becomes latch 0x00 and port 0xCFE.
TEST_F(MachineTest, ConfigurationReadsThroughHwAccess) {
  uint8_t b = 0;
  uint16_t w = 0;
  uint32_t d = 0;
  ASSERT_TRUE(hw_.PciReadB(kLoc, 0x37, &b));
  ASSERT_TRUE(hw_.PciReadW(kLoc, 0x02, &w));
  ASSERT_TRUE(hw_.PciReadD(kLoc, 0x3B, &d));
  ASSERT_TRUE(hw_.PciReadW(0xFFFF, 0x00, &w));
  EXPECT_EQ(b, Pattern(0x37, 1));
  // The double word at 0x3B was latched as 0x38 and read at 0xCFC, so it holds the pattern from
  // 0x38, not 0x3B.
  EXPECT_EQ(d, Pattern(0x38, 4));
  EXPECT_EQ(w, 0xFFFF);
  EXPECT_EQ(machine_.RequestStrings(),
            (Strings{"out cf8 80010834/4", "in cff/1 = 6d", "out cf8 80010800/4", "in cfe/2 = 5958",
                     "out cf8 80010838/4", "in cfc/4 = 61606362", "out cf8 80ffff00/4",
                     "in cfc/2 = ffff"}));
}

// ToString covers each request kind. A failed read drops its value, while a failed write keeps it.
// Loads print 8 hex digits, and unmap prints no length.
TEST_F(MachineTest, RequestStringsOfEveryKind) {
  const Request cases[] = {
      {Request::kPortWrite, 0xCF8, 0x80010834, 4, true},
      {Request::kPortWrite, 0x80, 0x12, 1, false},
      {Request::kPortRead, 0xCFF, 0x12, 1, true},
      {Request::kPortRead, 0xCFE, 0xABCD, 2, true},
      {Request::kPortRead, 0xCFC, 0, 4, false},
      {Request::kMap, 0xFEBF00B4, 0, 4, true},
      {Request::kMap, 0xFEBF00B4, 0, 4, false},
      {Request::kLoad, 0xFEBF00CC, 0xFF, 4, true},
      {Request::kLoad, 0xFEBF00CC, 0, 4, false},
      {Request::kStore, 0xFEBF00B4, 0x050880FF, 4, true},
      {Request::kStore, 0xFEBF00B4, 0x050880FF, 4, false},
      {Request::kUnmap, 0xFEBF00B4, 0, 4, true},
      {Request::kUnmap, 0xFEBF00B4, 0, 4, false},
  };
  const Strings expected = {
      "out cf8 80010834/4",
      "out 80 12/1 FAIL",
      "in cff/1 = 12",
      "in cfe/2 = abcd",
      "in cfc/4 FAIL",
      "map febf00b4/4",
      "map febf00b4/4 FAIL",
      "ld febf00cc = 000000ff",
      "ld febf00cc FAIL",
      "st febf00b4 050880ff",
      "st febf00b4 050880ff FAIL",
      "unmap febf00b4",
      "unmap febf00b4 FAIL",
  };
  // Equal sizes make the pairwise loop cover every case.
  ASSERT_EQ(std::size(cases), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cases[i].ToString(), expected[i]);
}

// Once closed, every entry point refuses. Port accesses return false, maps return 0, loads return
// all ones and stores do nothing. GetPhyMem leaves its destination alone, and nothing is logged or
// left mapped.
TEST_F(MachineTest, ClosedMachineMakesNoRequest) {
  machine_.Close();
  uint32_t value = 0x12345678;
  PhysMapRecord record;
  record.length = 4;
  record.physical = kBar5;
  EXPECT_FALSE(machine_.PortWrite(kPciAddressPort, ConfigAddress(kLoc, 0), 4));
  EXPECT_FALSE(machine_.PortRead(kPciDataPort, &value, 4));
  EXPECT_EQ(machine_.MapPhysical(&record), 0u);
  EXPECT_FALSE(machine_.UnmapPhysical(&record));
  // 0x40000000 is the address the first token takes in MappingsAreTokensThatTheUnmapMustHandBack,
  // as its log shows.
  EXPECT_EQ(machine_.Load32(0x40000000), 0xFFFFFFFFu);
  machine_.Store32(0x40000000, 0);
  EXPECT_FALSE(hw_.GetPhyMem(kBar5, &value));
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_TRUE(machine_.requests().empty());
  EXPECT_EQ(machine_.LiveMappings(), 0u);
}

// AddKtx740 sets bit 4 of the status register and chains capabilities from the pointer at 0x34.
// The power management capability, identifier 0x01, sits at 0x80, which the power loop below
// reads.
TEST_F(MachineTest, CapabilityListAndPowerState) {
  std::string error;
  const uint16_t ktx = PackLocation(2, 0, 0);
  ASSERT_TRUE(machine_.AddKtx740(ktx, 0x0740, kBar5, ChipOptions{}, &error)) << error;
  // The walk of the Run button: pointer at 0x34, identifier and next pointer.
  uint8_t status = 0;
  ASSERT_TRUE(hw_.PciReadB(ktx, 0x06, &status));
  EXPECT_NE(status & 0x10, 0) << "status register: capability list";
  std::vector<std::pair<int, int>> chain;  // (offset, identifier)
  uint8_t at = 0;
  ASSERT_TRUE(hw_.PciReadB(ktx, kPciCapabilityPointer, &at));
  // The 48-entry limit ends the walk if the pointers ever form a cycle.
  while (at != 0 && chain.size() < 48) {
    uint8_t id = 0;
    ASSERT_TRUE(hw_.PciReadB(ktx, at, &id));
    chain.emplace_back(at, id);
    ASSERT_TRUE(hw_.PciReadB(ktx, static_cast<uint8_t>(at + 1), &at));
  }
  EXPECT_EQ(chain, (std::vector<std::pair<int, int>>{{0x50, 0x10}, {0x70, 0x05}, {0x80, 0x01}}));

  // The states are set out of order and back to 3 again, so each write must replace the previous
  // state.
  for (uint8_t state : {3, 1, 0, 2, 3}) {
    machine_.SetPowerState(ktx, state);
    uint8_t control = 0;
    ASSERT_TRUE(hw_.PciReadB(ktx, 0x80 + kPciPmControlStatus, &control));
    EXPECT_EQ(control & kPciPowerStateMask, state);
    EXPECT_EQ(control & ~kPciPowerStateMask, 0x08) << "other control bits stay";
    EXPECT_EQ(machine_.PowerState(ktx), state);
  }
  // A function without the capability has no power state to set.
  machine_.SetPowerState(kLoc, 3);
  // A location with no function reports state 0.
  EXPECT_EQ(machine_.PowerState(PackLocation(7, 0, 0)), 0);
}

// The KTX740 decodes a window at its BAR5: SpiAddress at 0xC0 reads back what was stored, and
// other offsets read 0. A plain function's BAR5 address reads 0, and the first address past the
// window reads all ones. Traced: 0xFEBF0000 + kBar5WindowSize is logged as febf0800.
TEST_F(MachineTest, MemoryDecode) {
  std::string error;
  const uint16_t ktx = PackLocation(2, 0, 0);
  ASSERT_TRUE(machine_.AddKtx740(ktx, 0x0740, kBar5, ChipOptions{}, &error)) << error;
  uint8_t* plain = machine_.AddFunction(PackLocation(3, 0, 0), 0x8086, 0x2922, 0x010601);
  plain[kPciBar5 + 2] = 0x80;  // BAR5 0x00800000
  plain[kPciBar5 + 3] = 0x00;

  uint32_t value = 0;
  ASSERT_TRUE(hw_.SetPhyMem(kBar5 + 0xC0, 0x00012345));
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + 0xC0, &value));
  EXPECT_EQ(value, 0x00012345u) << "SpiAddress reads back";
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + 0x10, &value));
  EXPECT_EQ(value, 0u) << "other registers of the window";
  ASSERT_TRUE(hw_.GetPhyMem(0x00800010, &value));
  EXPECT_EQ(value, 0u) << "another function's BAR5";
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + kBar5WindowSize, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu) << "past the window";
  // Each HwAccess access is a map, one load or store, and an unmap.
  EXPECT_EQ(machine_.RequestStrings(),
            (Strings{"map febf00c0/4", "st febf00c0 00012345", "unmap febf00c0", "map febf00c0/4",
                     "ld febf00c0 = 00012345", "unmap febf00c0", "map febf0010/4",
                     "ld febf0010 = 00000000", "unmap febf0010", "map 00800010/4",
                     "ld 00800010 = 00000000", "unmap 00800010", "map febf0800/4",
                     "ld febf0800 = ffffffff", "unmap febf0800"}));
  EXPECT_EQ(machine_.LiveMappings(), 0u);

  // Memory space disabled, or D3hot with decoding off: the window is gone.
  machine_.Config(ktx)[0x04] &= static_cast<uint8_t>(~0x02);
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + 0xC0, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  machine_.Config(ktx)[0x04] |= 0x02;
  machine_.SetPowerState(ktx, 3);
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + 0xC0, &value));
  EXPECT_EQ(value, 0x00012345u) << "D3hot still decodes by default";
  // Decoding in D3hot is a machine-wide switch.
  machine_.SetDecodeInD3hot(false);
  ASSERT_TRUE(hw_.GetPhyMem(kBar5 + 0xC0, &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

// MapPhysical returns a token and also stores it in record.mapped. UnmapPhysical accepts only the
// record as mapped: a changed driver1 or physical is refused. A token covers only its length, and
// length 0 or any range reaching past 4 GiB is refused.
TEST_F(MachineTest, MappingsAreTokensThatTheUnmapMustHandBack) {
  PhysMapRecord record;
  record.length = 4;
  record.physical = kBar5 + 0xC0;
  const uintptr_t token = machine_.MapPhysical(&record);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(record.mapped, token);
  PhysMapRecord forged = record;
  forged.driver1 += 1;
  EXPECT_FALSE(machine_.UnmapPhysical(&forged)) << "another mapping's serial";
  forged = record;
  forged.physical += 4;
  EXPECT_FALSE(machine_.UnmapPhysical(&forged)) << "another address";
  // The log shows "ld 40000004", so this token was 0x40000000.
  EXPECT_EQ(machine_.Load32(token + 4), 0xFFFFFFFFu) << "past the 4 mapped bytes";
  EXPECT_TRUE(machine_.UnmapPhysical(&record));
  EXPECT_FALSE(machine_.UnmapPhysical(&record)) << "twice";
  EXPECT_EQ(machine_.Load32(token), 0xFFFFFFFFu) << "a stale mapping";

  PhysMapRecord next = record;
  // Mapping the same record again yields a fresh token.
  const uintptr_t second = machine_.MapPhysical(&next);
  EXPECT_NE(second, token) << "tokens are not reused at once";
  EXPECT_TRUE(machine_.UnmapPhysical(&next));

  PhysMapRecord bad;
  bad.length = 0;
  bad.physical = kBar5;
  EXPECT_EQ(machine_.MapPhysical(&bad), 0u) << "length 0";
  bad.length = 8;
  bad.physical = 0xFFFFFFFC;
  EXPECT_EQ(machine_.MapPhysical(&bad), 0u) << "past 4 GiB";
  bad.physical = uint64_t{1} << 32;
  EXPECT_EQ(machine_.MapPhysical(&bad), 0u) << "above 4 GiB";
  // The address 1 << 32 is logged by its low 32 bits, as 00000000.
  EXPECT_EQ(machine_.RequestStrings(),
            (Strings{"map febf00c0/4", "unmap febf00c0 FAIL", "unmap febf00c4 FAIL",
                     "ld 40000004 FAIL", "unmap febf00c0", "unmap febf00c0 FAIL",
                     "ld 40000000 FAIL", "map febf00c0/4", "unmap febf00c0", "map febf0000/0 FAIL",
                     "map fffffffc/8 FAIL", "map 00000000/8 FAIL"}));
  EXPECT_EQ(machine_.LiveMappings(), 0u);
}

// Every request appended to the trace as one line, as it arrives, the request numbers
// those of the fault switches; a closed machine's requests unnumbered. A file that
// was there keeps its lines, and two machines append to one file.
TEST_F(MachineTest, TraceLines) {
  const std::string path = testing::TempDir() + "ktx740_trace_lines.txt";
  { std::ofstream(path, std::ios::trunc) << "an earlier line\n"; }
  std::string error;
  ASSERT_TRUE(machine_.AddKtx740(PackLocation(2, 0, 0), 0x0740, kBar5, ChipOptions{}, &error))
      << error;
  ASSERT_TRUE(machine_.TraceTo(path, &error)) << error;
  // The second machine shares the clock and the file, but numbers its own requests from 0, as its
  // line after request 14 shows.
  Machine other(clock_);
  ASSERT_TRUE(other.TraceTo(path, &error)) << error;
  other.Open();

  uint32_t value = 0;
  EXPECT_TRUE(machine_.PortWrite(kPciAddressPort, ConfigAddress(kLoc, 0), 4));
  // Register bytes 2 and 3 give 0x58 and 0x59, so the word reads 0x5958.
  EXPECT_TRUE(machine_.PortRead(kPciDataPort + 2, &value, 2));
  // The refused port 0x80 write still takes request number 2.
  EXPECT_FALSE(machine_.PortWrite(0x80, 0x1234, 1));
  // Arming number 3 fails the next request, the data read, which is logged with "-" for its value.
  machine_.FailRequestAt(3);
  EXPECT_FALSE(machine_.PortRead(kPciDataPort, &value, 4));
  EXPECT_TRUE(hw_.SetPhyMem(kBar5 + 0xC0, 0x00012345));
  EXPECT_TRUE(hw_.GetPhyMem(kBar5 + 0xC0, &value));
  // No mapping is live here, so a load or store at 0x40000000 fails. The failure is logged with
  // length 4.
  EXPECT_EQ(machine_.Load32(0x40000000), 0xFFFFFFFFu);
  machine_.Store32(0x40000000, 7);
  // Trace lines print length in decimal, so 0x1000 appears as 4096.
  PhysMapRecord big;
  big.length = 0x1000;
  big.physical = kBar5;
  ASSERT_NE(machine_.MapPhysical(&big), 0u);
  EXPECT_TRUE(machine_.UnmapPhysical(&big));
  EXPECT_FALSE(machine_.UnmapPhysical(&big));
  EXPECT_TRUE(other.PortWrite(kPciAddressPort, 0x80000000, 4));
  machine_.Close();
  EXPECT_FALSE(machine_.PortWrite(kPciAddressPort, 0x80000000, 4));
  PhysMapRecord small;
  small.length = 4;
  small.physical = kBar5;
  EXPECT_EQ(machine_.MapPhysical(&small), 0u);

  std::ifstream in(path);
  Strings lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string pid = std::to_string(CurrentProcessId());
  Strings expected = {
      "an earlier line",
      "P 0 out 0cf8 4 80010800 ok",
      "P 1 in 0cfe 2 00005958 ok",
      "P 2 out 0080 1 00000034 FAIL",
      "P 3 in 0cfc 4 - FAIL",
      "P 4 map febf00c0 4 - ok",
      "P 5 st febf00c0 4 00012345 ok",
      "P 6 unmap febf00c0 4 - ok",
      "P 7 map febf00c0 4 - ok",
      "P 8 ld febf00c0 4 00012345 ok",
      "P 9 unmap febf00c0 4 - ok",
      "P 10 ld 40000000 4 - FAIL",
      "P 11 st 40000000 4 00000007 FAIL",
      "P 12 map febf0000 4096 - ok",
      "P 13 unmap febf0000 4096 - ok",
      "P 14 unmap febf0000 4096 - FAIL",
      "P 0 out 0cf8 4 80000000 ok",
      "P - out 0cf8 4 80000000 closed",
      "P - map febf0000 4 - closed",
  };
  // The leading P is replaced with the process id on every line except the pre-existing one.
  for (size_t i = 1; i < expected.size(); ++i) expected[i].replace(0, 1, pid);
  EXPECT_EQ(lines, expected);
  std::remove(path.c_str());

  // The reason is the system's own text.
  const std::string missing = testing::TempDir() + "no-such-folder/trace.txt";
  EXPECT_FALSE(machine_.TraceTo(missing, &error));
  const std::string start = "cannot open trace file " + missing + ": ";
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  EXPECT_GT(error.size(), start.size());
}

TEST_F(MachineTest, FaultSwitches) {
  struct Case {
    const char* what;
    void (*arm)(Machine&);
    bool expect_ok;
    Strings expected;
  };
  const Case cases[] = {
      {"address write fails",
       [](Machine& m) { m.FailRequestAt(0); },
       false,
       {"out cf8 80010800/4 FAIL"}},
      {"data read fails",
       [](Machine& m) { m.FailRequestAt(1); },
       false,
       {"out cf8 80010800/4", "in cfc/2 FAIL"}},
      {"location fails",
       [](Machine& m) { m.FailPortReadAtLocation(kLoc); },
       false,
       {"out cf8 80010800/4", "in cfc/2 FAIL"}},
      {"other location fails",
       [](Machine& m) { m.FailPortReadAtLocation(kLoc + 1); },
       true,
       {"out cf8 80010800/4", "in cfc/2 = 5b5a"}},
      {"a later request fails",
       [](Machine& m) { m.FailRequestAt(2); },
       true,
       {"out cf8 80010800/4", "in cfc/2 = 5b5a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults and the log are cleared before each case, and the armed number then counts from the
    // case's first request. Number 2 lies past the two requests of a word read, so that case
    // succeeds.
    machine_.ClearFaults();
    machine_.ClearRequests();
    c.arm(machine_);
    uint16_t vendor = 0x4444;
    EXPECT_EQ(hw_.PciReadW(kLoc, 0, &vendor), c.expect_ok);
    if (!c.expect_ok) {
      // A failed PciReadW leaves its destination unwritten.
      EXPECT_EQ(vendor, 0x4444) << "destination untouched";
    }
    EXPECT_EQ(machine_.RequestStrings(), c.expected);
  }
}

// The cases cover several failures. A failed map stops the access with the value untouched, and
// FailMapAt matches only the exact address. A failed load still makes GetPhyMem succeed, with all
// ones. A failed unmap is ignored and leaves one mapping live.
TEST_F(MachineTest, MemoryFaultSwitches) {
  std::string error;
  ASSERT_TRUE(machine_.AddKtx740(PackLocation(2, 0, 0), 0x0740, kBar5, ChipOptions{}, &error));
  // SpiAddress is set to 0x44 so a successful load has a known value.
  ASSERT_TRUE(hw_.SetPhyMem(kBar5 + 0xC0, 0x44));
  machine_.ClearRequests();
  struct Case {
    const char* what;
    size_t fail_request;  // or SIZE_MAX
    uint32_t fail_map;    // or 0
    bool ok;
    uint32_t value;
    Strings expected;
    size_t live;  // mappings left behind
  };
  const Case cases[] = {
      {"map at that address", SIZE_MAX, kBar5 + 0xC0, false, 0x1111, {"map febf00c0/4 FAIL"}, 0},
      {"map elsewhere",
       SIZE_MAX,
       kBar5 + 0xB4,
       true,
       0x44,
       {"map febf00c0/4", "ld febf00c0 = 00000044", "unmap febf00c0"},
       0},
      {"map as request 0", 0, 0, false, 0x1111, {"map febf00c0/4 FAIL"}, 0},
      {"load", 1, 0, true, 0xFFFFFFFF, {"map febf00c0/4", "ld febf00c0 FAIL", "unmap febf00c0"}, 0},
      {"unmap, ignored by GetPhyMem",
       2,
       0,
       true,
       0x44,
       {"map febf00c0/4", "ld febf00c0 = 00000044", "unmap febf00c0 FAIL"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.ClearFaults();
    machine_.ClearRequests();
    if (c.fail_request != SIZE_MAX) machine_.FailRequestAt(c.fail_request);
    if (c.fail_map != 0) machine_.FailMapAt(c.fail_map);
    const size_t live_before = machine_.LiveMappings();
    uint32_t value = 0x1111;
    EXPECT_EQ(hw_.GetPhyMem(kBar5 + 0xC0, &value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(machine_.RequestStrings(), c.expected);
    // Live mappings are measured as a difference, so mappings left by earlier cases are not
    // counted.
    EXPECT_EQ(machine_.LiveMappings() - live_before, c.live);
  }
}

// Create("") returns an open machine with five functions. Scanned in ascending location order,
// each is found by a vendor ID other than 0xFFFF. The KTX740 at 05:00.0 starts in power state 3.
TEST(DefaultMachineTest, Functions) {
  std::string error;
  std::unique_ptr<Machine> machine = Machine::Create("", &error);
  ASSERT_NE(machine, nullptr) << error;
  ASSERT_TRUE(machine->IsOpen());
  HwAccess hw(machine.get());
  struct Row {
    uint16_t location;
    uint16_t vendor;
    uint32_t class_code;
    uint32_t bar5;
    uint8_t power;
  };
  const Row expected[] = {
      {PackLocation(0, 0, 0), 0x8086, 0x060000, 0, 0},
      {PackLocation(0, 0x1F, 2), 0x8086, 0x010601, 0xFEBFB000, 0},
      {PackLocation(2, 0, 0), MakerVendorId, 0x010601, 0xFEBF0000, 0},
      {PackLocation(3, 0, 0), MakerVendorId, 0x0C0330, 0, 0},
      {PackLocation(5, 0, 0), MakerVendorId, 0x010601, 0xFE7F0000, 3},
  };
  std::vector<Row> found;
  for (uint32_t location = 0; location <= 0xFFFF; ++location) {
    uint16_t vendor = 0;
    ASSERT_TRUE(hw.PciReadW(static_cast<uint16_t>(location), kPciVendorId, &vendor));
    if (vendor == 0xFFFF) continue;
    uint32_t class_dword = 0;
    uint32_t bar5 = 0;
    ASSERT_TRUE(hw.PciReadD(static_cast<uint16_t>(location), kPciClassRevision, &class_dword));
    ASSERT_TRUE(hw.PciReadD(static_cast<uint16_t>(location), kPciBar5, &bar5));
    // Shifting right by 8 drops the revision byte and leaves the 24-bit class code.
    found.push_back({static_cast<uint16_t>(location), vendor, class_dword >> 8, bar5,
                     machine->PowerState(static_cast<uint16_t>(location))});
  }
  // The scan ascends, so found lines up with expected row by row.
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].location, expected[i].location);
    EXPECT_EQ(found[i].vendor, expected[i].vendor);
    EXPECT_EQ(found[i].class_code, expected[i].class_code);
    EXPECT_EQ(found[i].bar5, expected[i].bar5);
    EXPECT_EQ(found[i].power, expected[i].power);
  }
  EXPECT_EQ(machine->Ktx740Count(), 2);
}

}  // namespace
}  // namespace ktx::sim
