// The console's control events stand for the signals of the Linux tool: Ctrl+C is
// SIGINT (exit code 130), Ctrl+Break the C runtime's SIGBREAK (149), and the
// console's close, a logoff and a shutdown SIGTERM (143).
//
// One handler serves the process, added once and never removed: Windows may call it
// on a thread of its own at any time, and removing it meanwhile would wait on the
// console's lock that thread holds. Outside a HeldSignals or a SessionStops it lets
// the event end the process, as it would without the tool's handler. Inside, it notes
// the event and returns TRUE, which keeps the process going after Ctrl+C and
// Ctrl+Break; after the other three Windows ends the process as soon as the handler
// returns, so the handler waits until the last of those scopes has ended (or until
// Windows' time for it is up). A cleanup set for it (SetConsoleEndCleanup) runs first
// when the scopes are still there after its grace.
#include "session/held_signals_win.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "session/held_signals.h"

namespace ktx::session {
namespace {

constexpr int kSigBreak = 21;  // SIGBREAK of the C runtime
static_assert(SIGINT == 2 && SIGTERM == 15, "the numbers the exit codes are made of");

std::atomic<int> g_held_scopes{0};
std::atomic<int> g_session_scopes{0};
std::atomic<int> g_held{0};      // noted while a HeldSignals lives
std::atomic<int> g_session{0};   // noted while only a SessionStops lives
HANDLE g_scopes_over = nullptr;  // manual reset: set once no scope is left
std::atomic<void (*)()> g_end_cleanup{nullptr};
std::atomic<unsigned long> g_end_grace_ms{kConsoleEndGraceMs};

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return kSigBreak;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

BOOL NoteEvent(DWORD event) {
  const int signal_number = SignalOf(event);
  std::atomic<int>* noted = g_held_scopes > 0      ? &g_held
                            : g_session_scopes > 0 ? &g_session
                                                   : nullptr;
  if (signal_number == 0 || noted == nullptr) return FALSE;  // the next handler decides
  int none = 0;
  noted->compare_exchange_strong(none, signal_number);
  if (signal_number == SIGTERM) {
    void (*cleanup)() = g_end_cleanup;
    if (cleanup != nullptr && WaitForSingleObject(g_scopes_over, g_end_grace_ms) == WAIT_TIMEOUT) {
      cleanup();
    }
    WaitForSingleObject(g_scopes_over, INFINITE);
  }
  return TRUE;
}

BOOL WINAPI Handler(DWORD event) { return NoteEvent(event); }

void Enter(std::atomic<int>& scopes) {
  static const bool installed = [] {
    g_scopes_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return SetConsoleCtrlHandler(Handler, TRUE) != FALSE;
  }();
  (void)installed;
  ++scopes;
  if (g_scopes_over != nullptr) ResetEvent(g_scopes_over);
}

void Leave(std::atomic<int>& scopes) {
  if (--scopes == 0 && g_held_scopes == 0 && g_session_scopes == 0 && g_scopes_over != nullptr) {
    SetEvent(g_scopes_over);
  }
}

}  // namespace

const char kHeldSignalsHelp[] =
    "130 after Ctrl+C, 149 after Ctrl+Break and 143 after the console was closed during a\n"
    "flash action (each waits while the flash is being erased or programmed).\n";

HeldSignals::HeldSignals() {
  g_held = 0;
  Enter(g_held_scopes);
}

HeldSignals::~HeldSignals() { Leave(g_held_scopes); }

int HeldSignals::pending() const { return g_held; }

// A pipe that goes away fails the write (ERROR_NO_DATA) and signals nothing; the
// output stream notes it.
bool HeldSignals::output_lost() const { return false; }

const char* HeldSignals::Name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Ctrl+C";
    case kSigBreak:
      return "Ctrl+Break";
    case SIGTERM:
      return "console close";
    default:
      return "a console event";
  }
}

// The backend session notes the console's events for the whole run (SessionStops).
RunSignals::RunSignals() = default;
RunSignals::~RunSignals() = default;
int RunSignals::pending() const { return 0; }

SessionStops::SessionStops() {
  g_session = 0;
  Enter(g_session_scopes);
}

SessionStops::~SessionStops() { Leave(g_session_scopes); }

int SessionStops::pending() const { return g_session; }

int HandleConsoleEvent(unsigned long event) { return NoteEvent(event); }

void SetConsoleEndCleanup(void (*cleanup)()) { g_end_cleanup = cleanup; }

void SetConsoleEndGrace(unsigned long milliseconds) { g_end_grace_ms = milliseconds; }

}  // namespace ktx::session
