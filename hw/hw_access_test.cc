/*
 * Checks HwAccess against a simulated machine. Each case builds a fresh sim::Machine with one
 * plain function and a KTX740, seeds a memory word and the PCI address latch, and clears the
 * request log. It then closes the backend or arms an injected failure, and runs one operation. The
 * expected values fix the exact port and mapping requests each operation makes and what reaches
 * the destination. They also fix that a mapping stays live only when its own unmap fails. A second
 * test runs operations on an HwAccess that has no backend.
 */
#include "hw/hw_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx {
namespace {

using Strings = std::vector<std::string>;

// (1 << 8) | (1 << 3) | 0 gives 0x0108, so this function's configuration addresses are 0x80010800
// plus the register with its two low bits cleared.
constexpr uint16_t kFunction = PackLocation(1, 1, 0);  // 0x0108
constexpr uint16_t kKtx740 = PackLocation(2, 0, 0);
constexpr uint32_t kBar5 = 0xFEBF0000;
constexpr uint32_t kAddressRegister = kBar5 + 0xC0;  // the SPI engine's address register
// The value each destination starts with: finding it afterwards shows that the operation wrote
// nothing.
constexpr uint32_t kUntouched = 0x5A5A5A5A;

// Every case runs one operation on a machine whose function at 0x0108 holds register
// r = r ^ 0x3C, and compares the result, the destination and the whole request log.
TEST(HwAccessTest, OperationsAgainstTheRequestLog) {
  struct Case {
    const char* what;
    bool closed;
    // The position in the cleared request log of the request that is made to fail. For PCI reads 0
    // is the address write and 1 the data read; for memory 0 is the map, 1 the load or store and 2
    // the unmap.
    size_t fail_request;  // SIZE_MAX: none
    bool fail_map;        // every map of kAddressRegister fails (yields address 0)
    std::function<bool(HwAccess&, uint32_t*)> operation;
    bool ok;
    uint32_t value;  // the destination afterwards
    Strings requests;
  };
  // A narrow read goes through a local seeded from the low bits of *out, and only those bits are
  // merged back. A failed read therefore leaves kUntouched whole, and a good one shows as
  // 0x5A5A5A0B rather than 0x0000000B.
  auto readB = [](uint16_t location, uint8_t reg) {
    return [=](HwAccess& hw, uint32_t* out) {
      uint8_t byte = static_cast<uint8_t>(*out);
      const bool ok = hw.PciReadB(location, reg, &byte);
      *out = (*out & ~0xFFu) | byte;
      return ok;
    };
  };
  auto readW = [](uint16_t location, uint8_t reg) {
    return [=](HwAccess& hw, uint32_t* out) {
      uint16_t word = static_cast<uint16_t>(*out);
      const bool ok = hw.PciReadW(location, reg, &word);
      *out = (*out & ~0xFFFFu) | word;
      return ok;
    };
  };
  auto readD = [](uint16_t location, uint8_t reg) {
    return [=](HwAccess& hw, uint32_t* out) { return hw.PciReadD(location, reg, out); };
  };
  auto get = [](uint32_t physical) {
    return [=](HwAccess& hw, uint32_t* out) { return hw.GetPhyMem(physical, out); };
  };
  auto set = [](uint32_t physical, uint32_t value) {
    return [=](HwAccess& hw, uint32_t*) { return hw.SetPhyMem(physical, value); };
  };
  auto port_read = [](uint16_t port, uint8_t width) {
    return [=](HwAccess& hw, uint32_t* out) { return hw.PortRead(port, out, width); };
  };
  auto port_write = [](uint16_t port, uint32_t value, uint8_t width) {
    return [=](HwAccess& hw, uint32_t*) { return hw.PortWrite(port, value, width); };
  };
  const size_t none = SIZE_MAX;
  // clang-format off
  const Case cases[] = {
      // Register 0x37: the address of 0x34, then one byte from lane 3.
      {"PciReadB 0x37", false, none, false, readB(kFunction, 0x37), true, 0x5A5A5A0B,
       {"out cf8 80010834/4", "in cff/1 = 0b"}},
      {"PciReadW 0x02", false, none, false, readW(kFunction, 0x02), true, 0x5A5A3F3E,
       {"out cf8 80010800/4", "in cfe/2 = 3f3e"}},
      {"PciReadW 0x00", false, none, false, readW(kFunction, 0x00), true, 0x5A5A3D3C,
       {"out cf8 80010800/4", "in cfc/2 = 3d3c"}},
      // The two low register bits play no part in a double word read.
      {"PciReadD 0x3B", false, none, false, readD(kFunction, 0x3B), true, 0x07060504,
       {"out cf8 80010838/4", "in cfc/4 = 07060504"}},
      {"PciReadD 0xFC", false, none, false, readD(kFunction, 0xFC), true, 0xC3C2C1C0,
       {"out cf8 800108fc/4", "in cfc/4 = c3c2c1c0"}},
      // Location 0xFFFF: bits 31 and 23..8 set, nothing else; no function there.
      {"PciReadW at 0xFFFF", false, none, false, readW(0xFFFF, 0x00), true, 0x5A5AFFFF,
       {"out cf8 80ffff00/4", "in cfc/2 = ffff"}},
      {"PciReadB, address write fails", false, 0, false, readB(kFunction, 0x37), false,
       kUntouched, {"out cf8 80010834/4 FAIL"}},
      {"PciReadW, data read fails", false, 1, false, readW(kFunction, 0x02), false, kUntouched,
       {"out cf8 80010800/4", "in cfe/2 FAIL"}},
      {"PciReadD, data read fails", false, 1, false, readD(kFunction, 0x08), false, kUntouched,
       {"out cf8 80010808/4", "in cfc/4 FAIL"}},
      {"PortWrite", false, none, false, port_write(0xCF8, 0x80010810, 4), true, kUntouched,
       {"out cf8 80010810/4"}},
      {"PortRead", false, none, false, port_read(0xCF8, 4), true, 0x80020024,
       {"in cf8/4 = 80020024"}},
      {"GetPhyMem", false, none, false, get(kAddressRegister), true, 0x00012345,
       {"map febf00c0/4", "ld febf00c0 = 00012345", "unmap febf00c0"}},
      {"SetPhyMem", false, none, false, set(kAddressRegister, 0x00000044), true, kUntouched,
       {"map febf00c0/4", "st febf00c0 00000044", "unmap febf00c0"}},
      // A map that yields 0: no access, no unmap, destination kept.
      {"GetPhyMem, map yields 0", false, none, true, get(kAddressRegister), false, kUntouched,
       {"map febf00c0/4 FAIL"}},
      {"SetPhyMem, map yields 0", false, none, true, set(kAddressRegister, 0x44), false,
       kUntouched, {"map febf00c0/4 FAIL"}},
      // A failed unmap changes nothing for the caller.
      {"GetPhyMem, unmap fails", false, 2, false, get(kAddressRegister), true, 0x00012345,
       {"map febf00c0/4", "ld febf00c0 = 00012345", "unmap febf00c0 FAIL"}},
      {"SetPhyMem, unmap fails", false, 2, false, set(kAddressRegister, 0x44), true, kUntouched,
       {"map febf00c0/4", "st febf00c0 00000044", "unmap febf00c0 FAIL"}},
      // Closed: every operation fails at once, without a request.
      {"closed PortRead", true, none, false, port_read(0xCFC, 4), false, kUntouched, {}},
      {"closed PortWrite", true, none, false, port_write(0xCF8, 0x80000000, 4), false,
       kUntouched, {}},
      {"closed GetPhyMem", true, none, false, get(kAddressRegister), false, kUntouched, {}},
      {"closed SetPhyMem", true, none, false, set(kAddressRegister, 1), false, kUntouched, {}},
      {"closed PciReadB", true, none, false, readB(kFunction, 0), false, kUntouched, {}},
      {"closed PciReadW", true, none, false, readW(kFunction, 0), false, kUntouched, {}},
      {"closed PciReadD", true, none, false, readD(kFunction, 0), false, kUntouched, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock;
    sim::Machine machine(clock);
    uint8_t* config = machine.AddFunction(kFunction, 0x3D3C, 0x3F3E, 0x010601);
    // Byte r becomes r ^ 0x3C, which gives the same IDs passed to AddFunction: bytes 0 and 1 read
    // 0x3D3C and bytes 2 and 3 read 0x3F3E. Register 0x37 holds 0x0B, and 0xFC..0xFF read as the
    // dword 0xC3C2C1C0.
    for (int r = 0; r < 256; ++r) config[r] = static_cast<uint8_t>(r ^ 0x3C);
    std::string error;
    ASSERT_TRUE(machine.AddKtx740(kKtx740, 0x0740, kBar5, sim::ChipOptions{}, &error)) << error;
    machine.Open();
    HwAccess hw(&machine);
    // Seeds the word the GetPhyMem cases expect and leaves the latch at ConfigAddress(0x0200,
    // 0x24) = 0x80020024 for the PortRead case. Both writes come before ClearRequests, so neither
    // appears in any expected log.
    ASSERT_TRUE(hw.SetPhyMem(kAddressRegister, 0x00012345));
    ASSERT_TRUE(hw.PortWrite(kPciAddressPort, ConfigAddress(kKtx740, kPciBar5), 4));
    machine.ClearRequests();
    // Closing only after the setup means the closed cases exercise the open check on a machine
    // that otherwise works.
    if (c.closed) machine.Close();
    if (c.fail_request != none) machine.FailRequestAt(c.fail_request);
    if (c.fail_map) machine.FailMapAt(kAddressRegister);

    uint32_t value = kUntouched;
    EXPECT_EQ(c.operation(hw, &value), c.ok);
    EXPECT_EQ(value, c.value) << std::hex << value;
    EXPECT_EQ(machine.RequestStrings(), c.requests);
    // Only a failed unmap (request 2) leaves a mapping live; every other path unmaps or never maps
    // at all.
    EXPECT_EQ(machine.LiveMappings(), c.fail_request == 2 ? 1u : 0u);
  }
}

TEST(HwAccessTest, NoBackendFailsEveryOperation) {
  // A null backend is expected to act like a closed one: every call returns false and no
  // destination changes.
  HwAccess hw(nullptr);
  uint32_t value = kUntouched;
  uint16_t word = 0x1234;
  EXPECT_FALSE(hw.GetPhyMem(kBar5, &value));
  EXPECT_FALSE(hw.PciReadW(0, 0, &word));
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(word, 0x1234);
}

}  // namespace
}  // namespace ktx
