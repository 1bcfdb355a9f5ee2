#include "cli/held_signals.h"

#include <signal.h>

namespace ktx::cli {
namespace {

constexpr int kHeld[3] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_pending = 0;

extern "C" void NoteSignal(int signal_number) {
  if (g_pending == 0) g_pending = signal_number;
}

}  // namespace

HeldSignals::HeldSignals() {
  g_pending = 0;
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes of files go on undisturbed
  for (int k = 0; k < 3; ++k) sigaction(kHeld[k], &action, &previous_[k]);
}

HeldSignals::~HeldSignals() {
  for (int k = 0; k < 3; ++k) sigaction(kHeld[k], &previous_[k], nullptr);
}

int HeldSignals::pending() const { return g_pending; }

const char* HeldSignals::Name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace ktx::cli
