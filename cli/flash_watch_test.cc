/*
 * Checks that request_failed, once set by a refused mapping, stays set across later successful
 * requests until reset_request_failed clears it.
 */
#include "cli/flash_watch.h"

#include <gtest/gtest.h>

#include <string>

#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::cli {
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
  // The simulated machine refuses a mapping at the data register's address, and the next status
  // read runs into that refusal.
  machine.FailMapAt(kBar5 + kSpiData);
  spi.spi_read_status();
  EXPECT_TRUE(watch.request_failed());
  // Requests succeed again from here on, but the watch keeps the earlier failure.
  machine.ClearFaults();
  spi.spi_read_status();
  EXPECT_TRUE(watch.request_failed());  // until reset
  watch.reset_request_failed();
  spi.spi_read_status();
  EXPECT_FALSE(watch.request_failed());
}

}  // namespace
}  // namespace ktx::cli
