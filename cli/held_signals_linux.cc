#include <signal.h>

#include "cli/held_signals.h"

namespace ktx::cli {
namespace {

// SIGPIPE last: it never asks the tool to stop (see output_lost).
constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kCount = sizeof kHeld / sizeof kHeld[0];

volatile sig_atomic_t g_pending = 0;
volatile sig_atomic_t g_output_lost = 0;
struct sigaction g_previous[kCount];  // one HeldSignals lives at a time

extern "C" void NoteSignal(int signal_number) {
  if (signal_number == SIGPIPE) {
    g_output_lost = 1;
  } else if (g_pending == 0) {
    g_pending = signal_number;
  }
}

}  // namespace

HeldSignals::HeldSignals() {
  g_pending = 0;
  g_output_lost = 0;
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes of files go on undisturbed
  for (int k = 0; k < kCount; ++k) sigaction(kHeld[k], &action, &g_previous[k]);
}

HeldSignals::~HeldSignals() {
  for (int k = 0; k < kCount; ++k) sigaction(kHeld[k], &g_previous[k], nullptr);
}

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
    default:
      return "a signal";
  }
}

}  // namespace ktx::cli
