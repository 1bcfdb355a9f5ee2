#include <gtest/gtest.h>

#include "session/flash_log.h"
#include "session/inhibitor.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // No test takes the machine's sleep inhibitor lock or writes to its system log by
  // the way: the front ends get none of either here, unless a test puts its own in.
  const ktx::ScopedSleepInhibitor no_inhibitor(
      [](const std::string&, ktx::InhibitorNote) { return nullptr; });
  const ktx::ScopedFlashLog no_log([](const ktx::FlashRecord&) {});
  return RUN_ALL_TESTS();
}
