#include "session/flash_watch.h"

#include <gtest/gtest.h>

#include <string>

#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::session {
namespace {

constexpr uint32_t kBar5 = 0xFEBF0000;

TEST(FlashWatchTest, NotesAFailedRequestUntilReset) {
  VirtualClock clock;
  sim::Machine machine(clock);
  std::string error;
  ASSERT_TRUE(machine.AddKtx740(PackLocation(2, 0, 0), 0x0740, kBar5, sim::ChipOptions(), &error));
  machine.Open();
  FlashWatch watch(machine);
  HwAccess hw(&watch);
  RecordingSurface surface;
  SpiController spi(hw, clock, surface, kBar5);
  spi.spi_read_status();
  EXPECT_FALSE(watch.request_failed());
  machine.FailMapAt(kBar5 + kSpiData);
  spi.spi_read_status();
  EXPECT_TRUE(watch.request_failed());
  machine.ClearFaults();
  spi.spi_read_status();
  EXPECT_TRUE(watch.request_failed());  // until reset
  watch.reset_request_failed();
  spi.spi_read_status();
  EXPECT_FALSE(watch.request_failed());
}

// An inner backend that serves words from pages it keeps until `kept` is cleared, and
// refuses every map request.
class KeptPages : public Backend {
 public:
  bool kept = true;
  bool IsOpen() const override { return true; }
  bool PortRead(uint16_t, uint32_t*, uint8_t) override { return false; }
  bool PortWrite(uint16_t, uint32_t, uint8_t) override { return false; }
  uintptr_t MapPhysical(PhysMapRecord*) override { return 0; }
  bool UnmapPhysical(PhysMapRecord*) override { return false; }
  bool LoadKept32(uint32_t, uint32_t* value) override {
    if (kept) *value = 0x5A5A5A5A;
    return kept;
  }
  bool StoreKept32(uint32_t, uint32_t) override { return kept; }
};

// A word served from the inner backend's kept pages is a request the flash saw: a map
// refused after it is a failure along the way, not a refusal before anything was done.
TEST(FlashWatchTest, KeptWordsCountAsServed) {
  for (const bool load : {true, false}) {
    SCOPED_TRACE(load ? "load" : "store");
    KeptPages inner;
    FlashWatch watch(inner);
    HwAccess hw(&watch);
    uint32_t value = 0;
    ASSERT_TRUE(load ? hw.GetPhyMem(kBar5, &value) : hw.SetPhyMem(kBar5, 1));
    EXPECT_FALSE(watch.request_failed());
    inner.kept = false;
    EXPECT_FALSE(hw.GetPhyMem(kBar5, &value));
    EXPECT_TRUE(watch.request_failed());
    EXPECT_FALSE(watch.refused_at_once());
    watch.reset_request_failed();
    EXPECT_FALSE(hw.GetPhyMem(kBar5, &value));
    EXPECT_TRUE(watch.refused_at_once());
  }
}

}  // namespace
}  // namespace ktx::session
