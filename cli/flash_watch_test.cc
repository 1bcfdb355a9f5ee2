#include "cli/flash_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/spi.h"
#include "flash/surface_testutil.h"
#include "hw/clock.h"
#include "hw/hw_access.h"
#include "hw/pci.h"
#include "sim/machine.h"

namespace ktx::cli {
namespace {

constexpr uint32_t kBar5 = 0xFEBF0000;

TEST(FlashWatchTest, FollowsTheEngineOfTheWatchedController) {
  VirtualClock clock;
  sim::Machine machine(clock);
  std::string error;
  ASSERT_TRUE(machine.AddKtx740(PackLocation(2, 0, 0), 0x0740, kBar5, sim::ChipOptions(), &error));
  machine.Open();
  FlashWatch watch(machine);
  HwAccess hw(&watch);
  RecordingSurface surface;
  SpiController spi(hw, clock, surface, kBar5);
  int requests = 0;
  std::vector<uint64_t> reads;
  watch.before_request = [&] { ++requests; };
  watch.on_read = [&](uint64_t bytes) { reads.push_back(bytes); };

  // Not watched yet: nothing is followed.
  spi.spi_chip_erase();
  EXPECT_FALSE(watch.half_written());
  EXPECT_EQ(requests, 2);  // one map per register access

  watch.Watch(kBar5);
  struct Step {
    const char* name;
    std::function<void()> run;
    bool half_written;
    uint64_t bytes_read;
  } steps[] = {
      {"status read", [&] { spi.spi_read_status(); }, false, 0},
      {"chip erase",
       [&] {
         spi.spi_write_enable();
         spi.spi_chip_erase();
       },
       true, 0},
      {"program",
       [&] {
         const uint8_t d[4] = {1, 2, 3, 4};
         spi.spi_wait_program_done(d, 4, 0);
       },
       true, 0},
      {"read of 10 bytes",
       [&] {
         uint8_t b[10];
         spi.spi_read(b, 10, 0);
       },
       false, 12},
      {"erase again",
       [&] {
         spi.spi_write_enable();
         spi.spi_chip_erase();
       },
       true, 12},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(watch.half_written(), step.half_written) << step.name;
    EXPECT_EQ(watch.bytes_read(), step.bytes_read) << step.name;
  }
  EXPECT_EQ(reads, (std::vector<uint64_t>{4, 8, 12}));

  // Another controller's engine is not followed.
  watch.Watch(kBar5 + 0x10000);
  watch.set_half_written(false);
  spi.spi_write_enable();
  spi.spi_chip_erase();
  EXPECT_FALSE(watch.half_written());
}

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

}  // namespace
}  // namespace ktx::cli
