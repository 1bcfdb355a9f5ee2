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
// whatever it does; until then the tool runs on to its end.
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

}  // namespace ktx::session
