#include <gtest/gtest.h>
#include <signal.h>

#include "session/held_signals.h"

namespace ktx::session {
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

// A signal ignored before stays ignored, held or not; one noted for the run is seen
// by a HeldSignals made later, and every handler comes back in order.
TEST(HeldSignalsTest, IgnoredSignalsStayIgnoredAndTheRunSeesOneNote) {
  struct sigaction saved {};
  sigaction(SIGHUP, nullptr, &saved);
  signal(SIGHUP, SIG_IGN);
  {
    RunSignals run;
    raise(SIGHUP);
    EXPECT_EQ(run.pending(), 0);
    raise(SIGUSR1);
    EXPECT_EQ(run.pending(), SIGUSR1);
    {
      HeldSignals held;
      EXPECT_EQ(held.pending(), SIGUSR1);  // noted before, still to take effect
      struct sigaction during {};
      sigaction(SIGHUP, nullptr, &during);
      EXPECT_EQ(during.sa_handler, SIG_IGN);
      raise(SIGALRM);
      EXPECT_EQ(held.pending(), SIGUSR1);
    }
    struct sigaction after_held {};
    sigaction(SIGUSR1, nullptr, &after_held);
    EXPECT_NE(after_held.sa_handler, SIG_DFL);  // the run's handler is back
  }
  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  sigaction(SIGHUP, &saved, nullptr);
  EXPECT_STREQ(HeldSignals::Name(SIGRTMIN + 2), "SIGRTMIN+2");
}

}  // namespace
}  // namespace ktx::session
