// The console's control events on Windows, for a backend session that must end
// cleanly on every way out (the WinIo driver's service is removed at its end):
// held_signals_win.cc.
#pragma once

namespace ktx::session {

// While one lives, Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown
// events do not end the process at once: the first is noted, as the number that
// HeldSignals would give it, and the session ends the command at its next hardware
// request. A HeldSignals made later takes the events first, for as long as it lives.
// After a close, logoff or shutdown event Windows ends the process within seconds
// whatever it does; until then the tool runs on to its end, and what must not be left
// behind is cleaned up before (SetConsoleEndCleanup).
class SessionStops {
 public:
  SessionStops();
  ~SessionStops();
  SessionStops(const SessionStops&) = delete;
  SessionStops& operator=(const SessionStops&) = delete;

  // The first event noted since construction, or 0.
  int pending() const;
};

// The handler Windows calls for each control event (CTRL_C_EVENT, ...), as it does:
// TRUE when the tool takes the event. For tests; the first HeldSignals or
// SessionStops adds it.
int HandleConsoleEvent(unsigned long event);

// What the handler of a close, logoff or shutdown event runs, on its own thread, when
// the scopes have not ended within the grace (a long flash write): what must not be
// left behind when Windows ends the process (the WinIo driver). It then waits for the
// scopes as before. Null: nothing; the handler waits until Windows ends the process.
void SetConsoleEndCleanup(void (*cleanup)());

// The grace: Windows ends a console program within seconds of a close event (5 on
// current versions) whatever its handler does. Tests shorten it.
constexpr unsigned long kConsoleEndGraceMs = 3000;
void SetConsoleEndGrace(unsigned long milliseconds);

}  // namespace ktx::session
