#include "session/held_signals_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "session/held_signals.h"

namespace ktx::session {
namespace {

// What the handler does with each event, as Windows would call it (Wine sends only
// Ctrl+C itself: the console test sends that one to the program).
TEST(ConsoleEventsTest, NotedOnlyWhileAScopeLives) {
  EXPECT_FALSE(HandleConsoleEvent(CTRL_C_EVENT));  // no scope: the process ends as usual
  {
    SessionStops session;
    EXPECT_TRUE(HandleConsoleEvent(CTRL_BREAK_EVENT));
    EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT));
    EXPECT_EQ(session.pending(), 21);  // the first one counts
    {
      // A flash action takes the events first, from its start.
      HeldSignals held;
      EXPECT_EQ(held.pending(), 0);
      EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT));
      EXPECT_EQ(held.pending(), 2);
      EXPECT_FALSE(HandleConsoleEvent(0x77));  // not a control event of ours
    }
    SessionStops again;
    EXPECT_EQ(again.pending(), 0);
  }
  struct Case {
    int number;
    const char* name;
  } names[] = {{2, "Ctrl+C"}, {21, "Ctrl+Break"}, {15, "console close"}};
  for (const Case& c : names) EXPECT_STREQ(HeldSignals::Name(c.number), c.name);
}

// After a close, logoff or shutdown Windows ends the process once the handler
// returns: the handler returns only when the last scope has ended.
TEST(ConsoleEventsTest, ACloseWaitsForTheEndOfTheScopes) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    std::atomic<bool> returned{false};
    std::thread windows;
    {
      SessionStops session;
      {
        HeldSignals held;
        windows = std::thread([&] {
          HandleConsoleEvent(event);
          returned = true;
        });
        // Noted at once; the handler itself waits.
        for (int polls = 0; held.pending() == 0 && polls < 5000; ++polls) {
          WaitForSingleObject(GetCurrentProcess(), 1);
        }
        EXPECT_EQ(held.pending(), 15);
      }
      EXPECT_FALSE(returned);  // the session lives on: the driver is not yet removed
    }
    windows.join();
    EXPECT_TRUE(returned);
  }
}

// A cleanup set for the end of the console (the WinIo driver's close) runs on the
// handler's thread once the scopes have outlasted the grace, and the handler still
// waits for them; scopes that end within the grace need no cleanup.
TEST(ConsoleEventsTest, ACloseThatOutlastsTheGraceRunsTheCleanupFirst) {
  static std::atomic<int> cleanups{0};
  SetConsoleEndCleanup([] { ++cleanups; });
  struct Case {
    const char* name;
    unsigned long grace_ms;
    int cleanups;
  } cases[] = {{"the scopes outlast the grace", 0, 1},
               {"the scopes end within the grace", 600000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanups = 0;
    SetConsoleEndGrace(c.grace_ms);
    std::atomic<bool> returned{false};
    std::thread windows;
    {
      SessionStops session;
      windows = std::thread([&] {
        HandleConsoleEvent(CTRL_CLOSE_EVENT);
        returned = true;
      });
      for (int polls = 0; session.pending() == 0 && polls < 5000; ++polls) {
        WaitForSingleObject(GetCurrentProcess(), 1);
      }
      EXPECT_EQ(session.pending(), 15);
      if (c.cleanups > 0) {
        for (int polls = 0; cleanups == 0 && polls < 5000; ++polls) {
          WaitForSingleObject(GetCurrentProcess(), 1);
        }
      }
      EXPECT_FALSE(returned);
    }
    windows.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(cleanups, c.cleanups);
  }
  SetConsoleEndCleanup(nullptr);
  SetConsoleEndGrace(kConsoleEndGraceMs);
}

}  // namespace
}  // namespace ktx::session
