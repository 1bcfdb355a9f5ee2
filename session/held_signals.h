// Signals held back while the flash may be half-written. While a HeldSignals lives,
// the signals that would stop the tool (on Linux every one whose default action ends
// the process and that can be caught, other than those of a program fault: Ctrl-C,
// Ctrl-\, a closed terminal, a plain kill, SIGUSR1, SIGALRM, ...; on Windows Ctrl+C,
// Ctrl+Break and the console's close, logoff and shutdown events) only note
// themselves, and the command decides when they take effect; a pipe or terminal that
// goes away under the output is noted too, and never stops the action. A signal the
// caller had ignored when the tool started stays ignored. Platform parts in
// held_signals_linux.cc and held_signals_win.cc.
#pragma once

#include <stdexcept>
#include <string>

namespace ktx::session {

// For a whole run of the command-line tool (Linux): the same signals are noted from
// the start, so that one that comes outside a flash action still ends the tool
// through its own way out (its JSON object, its flash state line) at the next point
// the command looks. A HeldSignals made meanwhile sees what was noted. On Windows the
// backend session does this (SessionStops) and pending() is always 0.
class RunSignals {
 public:
  RunSignals();
  ~RunSignals();
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // The first signal noted since construction that asks the tool to stop, or 0.
  int pending() const;

 private:
  int level_ = 0;
};

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();  // the previous handlers return; what was noted stays noted here
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // The first signal noted since construction that asks the tool to stop, or 0.
  int pending() const;
  // True once the output has gone away under the tool (a broken pipe): the action
  // runs on, and the lost output is reported as a failure when it has ended.
  bool output_lost() const;

  // "SIGINT", "SIGTERM", ...; on Windows "Ctrl+C", "Ctrl+Break", "console close".
  static const char* Name(int signal_number);

 private:
  int level_ = 0;  // Linux: the nesting level whose previous handlers come back
};

// For --help: the exit codes of a flash action that a signal ended, and which
// signals wait for the flash write. Full lines, each ending in a line break.
extern const char kHeldSignalsHelp[];

// Thrown at a point where no flash write is under way, to end the operation
// because of a held signal; the command returns 128 + the signal's number.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal_number)
      : std::runtime_error(std::string("interrupted by ") + HeldSignals::Name(signal_number)),
        signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

}  // namespace ktx::session
