#include "sim/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"

namespace ktx::sim {
namespace {

using Strings = std::vector<std::string>;

constexpr uint16_t kLoc = PackLocation(1, 1, 0);  // 0x0108
constexpr uint32_t kBar5 = 0xFEBF0000;

class MachineTest : public testing::Test {
 protected:
  MachineTest() : machine_(clock_), hw_(&machine_) {
    // Register r of the test function holds r ^ 0x5A.
    uint8_t* config = machine_.AddFunction(kLoc, 0x1234, 0x5678, 0x010601);
    for (int r = 0; r < 256; ++r) config[r] = static_cast<uint8_t>(r ^ 0x5A);
    machine_.Open();
  }

  // One data-port read after latching `address`, as a request would make it.
  bool ReadData(uint32_t address, uint16_t port, uint8_t width, uint32_t* value) {
    EXPECT_TRUE(machine_.PortWrite(kPciAddressPort, address, 4));
    return machine_.PortRead(port, value, width);
  }

  VirtualClock clock_;
  Machine machine_;
  HwAccess hw_;
};

uint32_t Pattern(unsigned reg, unsigned width) {
  uint32_t value = 0;
  for (unsigned k = 0; k < width; ++k) value |= ((reg + k) ^ 0x5Au) << (8 * k);
  return value;
}

TEST_F(MachineTest, DataPortByteLanes) {
  struct Case {
    uint8_t reg;  // register in the latched address
    uint16_t port;
    uint8_t width;
    bool ok;
    uint32_t expected;  // low `width` bytes
  };
  const Case cases[] = {
      {0x34, 0xCFC, 4, true, Pattern(0x34, 4)}, {0x34, 0xCFC, 1, true, Pattern(0x34, 1)},
      {0x34, 0xCFD, 1, true, Pattern(0x35, 1)}, {0x34, 0xCFE, 1, true, Pattern(0x36, 1)},
      {0x34, 0xCFF, 1, true, Pattern(0x37, 1)}, {0x34, 0xCFC, 2, true, Pattern(0x34, 2)},
      {0x34, 0xCFD, 2, true, Pattern(0x35, 2)}, {0x34, 0xCFE, 2, true, Pattern(0x36, 2)},
      {0xFC, 0xCFF, 1, true, Pattern(0xFF, 1)}, {0x00, 0xCFC, 4, true, Pattern(0x00, 4)},
      // A read must stay inside the double word; widths are 1, 2 or 4.
      {0x34, 0xCFF, 2, false, 0}, {0x34, 0xCFD, 4, false, 0},
      {0x34, 0xCFE, 4, false, 0}, {0x34, 0xCFC, 3, false, 0},
      {0x34, 0xCFC, 0, false, 0}, {0x34, 0xD00, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reg " << std::hex << int{c.reg} << " port " << c.port
                                    << " width " << int{c.width});
    uint32_t value = 0;
    ASSERT_EQ(ReadData(ConfigAddress(kLoc, c.reg), c.port, c.width, &value), c.ok);
    if (!c.ok) continue;
    const uint32_t mask = c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
    EXPECT_EQ(value & mask, c.expected);
    // The bytes above the width are not the register's: a caller must mask them.
    if (c.width < 4) {
      EXPECT_EQ(value & ~mask, 0xA5A5A5A5 & ~mask);
    }
  }
}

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
      ASSERT_TRUE(ReadData(c.address, kPciDataPort, width, &value));
      const uint32_t mask = width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
      EXPECT_EQ(value & mask, mask) << "width " << int{width};
    }
  }
  // Nothing is latched before the first address write.
  Machine fresh(clock_);
  fresh.AddFunction(0, 0x1234, 0x5678, 0);
  fresh.Open();
  uint32_t value = 0;
  ASSERT_TRUE(fresh.PortRead(kPciDataPort, &value, 4));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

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

TEST_F(MachineTest, ConfigurationReadsThroughHwAccess) {
  uint8_t b = 0;
  uint16_t w = 0;
  uint32_t d = 0;
  ASSERT_TRUE(hw_.PciReadB(kLoc, 0x37, &b));
  ASSERT_TRUE(hw_.PciReadW(kLoc, 0x02, &w));
  ASSERT_TRUE(hw_.PciReadD(kLoc, 0x3B, &d));
  ASSERT_TRUE(hw_.PciReadW(0xFFFF, 0x00, &w));
  EXPECT_EQ(b, Pattern(0x37, 1));
  EXPECT_EQ(d, Pattern(0x38, 4));
  EXPECT_EQ(w, 0xFFFF);
  EXPECT_EQ(machine_.RequestStrings(),
            (Strings{"out cf8 80010834/4", "in cff/1 = 6d", "out cf8 80010800/4",
                     "in cfe/2 = 5958", "out cf8 80010838/4", "in cfc/4 = 61606362",
                     "out cf8 80ffff00/4", "in cfc/2 = ffff"}));
}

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
    found.push_back({static_cast<uint16_t>(location), vendor, class_dword >> 8, bar5,
                     machine->PowerState(static_cast<uint16_t>(location))});
  }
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
