#include <signal.h>

#include <cstdio>

#include "session/held_signals.h"

namespace ktx::session {
namespace {

// Every signal whose default action ends the process and that can be caught, but
// for those a fault of the program raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS, SIGABRT): returning from a handler of those would run the fault again.
// The real-time signals are added at run time (SIGRTMIN is not a constant).
constexpr int kStopping[] = {
    SIGINT,    SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kStoppingCount = sizeof kStopping / sizeof kStopping[0];
// Noted and never a stop: a broken pipe (see output_lost) and a file grown beyond
// the size limit (the write fails with EFBIG and says so).
constexpr int kWriteErrors[] = {SIGPIPE, SIGXFSZ};
constexpr int kMaxSignal = 65;

volatile sig_atomic_t g_pending = 0;
volatile sig_atomic_t g_output_lost = 0;
int g_depth = 0;  // RunSignals and HeldSignals alive, nested
constexpr int kMaxDepth = 3;
struct sigaction g_previous[kMaxDepth][kMaxSignal];  // per nesting level, by signal number

extern "C" void NoteSignal(int signal_number) {
  if (signal_number == SIGPIPE) {
    g_output_lost = 1;
  } else if (signal_number == SIGXFSZ) {
    // The write that went beyond the limit fails; nothing to note.
  } else if (g_pending == 0) {
    g_pending = signal_number;
  }
}

template <typename F>
void ForEachNoted(F f) {
  for (int signal_number : kStopping) f(signal_number, true);
  for (int n = SIGRTMIN; n <= SIGRTMAX && n < kMaxSignal; ++n) f(n, true);
  for (int signal_number : kWriteErrors) f(signal_number, false);
}

// Installs the noting handler at nesting level `level`. No SA_RESTART: a write that
// waits on a reader taking nothing returns when a signal comes, so the tool can end
// (see OutputGivesWay); every other call of the tool that may be cut short retries.
void Install(int level) {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ForEachNoted([&](int signal_number, bool stopping) {
    struct sigaction& previous = g_previous[level][signal_number];
    sigaction(signal_number, nullptr, &previous);
    // A stop the caller chose to ignore (nohup, a background job's SIGINT) stays
    // ignored.
    if (stopping && previous.sa_handler == SIG_IGN) return;
    sigaction(signal_number, &action, nullptr);
  });
}

void Restore(int level) {
  ForEachNoted([&](int signal_number, bool) {
    sigaction(signal_number, &g_previous[level][signal_number], nullptr);
  });
}

// 128 + N must stay below 256 for the exit code.
static_assert(kMaxSignal + 128 < 256, "exit codes of signals");

int Enter() {
  const int level = g_depth < kMaxDepth ? g_depth : kMaxDepth - 1;
  if (g_depth == 0) {
    g_pending = 0;
    g_output_lost = 0;
  }
  Install(level);
  ++g_depth;
  return level;
}

void Leave(int level) {
  Restore(level);
  --g_depth;
}

}  // namespace

const char kHeldSignalsHelp[] =
    "128+N when signal N ended the run: every signal that would end the tool (SIGINT,\n"
    "SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, ...) waits while the flash is being\n"
    "erased or programmed, and otherwise ends the tool with its JSON object and its\n"
    "flash state line; one ignored when the tool started stays ignored.\n";

RunSignals::RunSignals() : level_(Enter()) {}
RunSignals::~RunSignals() { Leave(level_); }
int RunSignals::pending() const { return g_pending; }

HeldSignals::HeldSignals() : level_(Enter()) {}
HeldSignals::~HeldSignals() { Leave(level_); }

int HeldSignals::pending() const { return g_pending; }

bool HeldSignals::output_lost() const { return g_output_lost != 0; }

const char* HeldSignals::Name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGPOLL:
      return "SIGPOLL";
    case SIGPWR:
      return "SIGPWR";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "SIGSTKFLT";
#endif
    default:
      break;
  }
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    static char text[16];  // one signal is named at a time, on the main thread
    std::snprintf(text, sizeof text, "SIGRTMIN+%d", signal_number - SIGRTMIN);
    return text;
  }
  return "a signal";
}

}  // namespace ktx::session
