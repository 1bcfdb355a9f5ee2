/*
 * Drives PrepareRun on an emulated machine with a KTX740 and a plain function. Each case checks
 * the return value and the surface's log of status lines and rescans, for a power state or a
 * failed read.
 */
#include "ops/run_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/chip.h"
#include "sim/machine.h"

namespace ktx {
namespace {

constexpr uint16_t kKtx740 = PackLocation(2, 0, 0);
constexpr uint16_t kPlain = PackLocation(3, 0, 0);  // no capability list

TEST(PrepareRunTest, PowerStatusAndRescan) {
  struct Case {
    const char* name;
    uint16_t location;
    int power;  // -1: as it is
    bool fail_reads;
    bool rescanned;
    std::vector<std::string> log;
  } cases[] = {
      {"D0", kKtx740, 0, false, false, {"status:Power Status: 8\n"}},
      {"D3hot",
       kKtx740,
       3,
       false,
       true,
       {"status:Power Status: B\n", "status:Scan all device.", "rescan"}},
      {"no power management", kPlain, -1, false, false, {}},
      {"failed reads", kKtx740, 3, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    sim::Machine machine(clock);
    machine.Open();
    std::string error;
    ASSERT_TRUE(machine.AddKtx740(kKtx740, 0x0740, 0xFEBF0000, sim::ChipOptions(), &error))
        << error;
    machine.AddFunction(kPlain, 0x8086, 0x1234, 0x030000);
    if (c.power >= 0) machine.SetPowerState(kKtx740, static_cast<uint8_t>(c.power));
    // A failed port read at the location makes the status walk fail, so even in D3hot nothing is
    // logged and no rescan runs.
    if (c.fail_reads) machine.FailPortReadAtLocation(c.location);
    HwAccess hw(&machine);
    RecordingSurface surface;
    // The rescan callback writes into the same log as the surface, so the expected log also checks
    // that the rescan comes after both status lines.
    EXPECT_EQ(PrepareRun(hw, surface, c.location, [&] { surface.log.push_back("rescan"); }),
              c.rescanned);
    EXPECT_EQ(surface.log, c.log);
  }
}

}  // namespace
}  // namespace ktx
