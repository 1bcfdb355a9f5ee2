#include <gtest/gtest.h>
#include <signal.h>

#include "cli/held_signals.h"

namespace ktx::cli {
namespace {

TEST(HeldSignalsTest, SignalsOnlyNoteThemselvesWhileHeld) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  {
    HeldSignals held;
    EXPECT_EQ(held.pending(), 0);
    // A broken pipe is noted apart: it never asks the tool to stop.
    raise(SIGPIPE);
    EXPECT_EQ(held.pending(), 0);
    EXPECT_TRUE(held.output_lost());
    raise(SIGQUIT);  // each of these would end the test binary if it were not held
    raise(SIGTERM);
    raise(SIGINT);
    EXPECT_EQ(held.pending(), SIGQUIT);  // the first one counts
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  HeldSignals again;
  EXPECT_EQ(again.pending(), 0);
  EXPECT_FALSE(again.output_lost());
}

}  // namespace
}  // namespace ktx::cli
